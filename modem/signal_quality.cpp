#include "modem/signal_quality.h"

#include <optional>

#include "modem/answer_fields.h"

int SignalQualityIn(const char* answer, int count)
{
    std::optional<AnswerFields> fields = FieldsIn(answer, count, "+CSQ");
    if (!fields)
        return -1;
    const std::optional<int> rssi = fields->Number();
    // The <ber> after it shows that the number is whole.
    if (!rssi || fields->AtEnd())
        return -1;
    return *rssi <= 31 || *rssi == 99 ? *rssi : -1;
}
