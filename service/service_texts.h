// The service client's own texts (errors and results). They sit in the same fields as the
// service's own words, which arrive as GBK, so they are GBK bytes too: a caller converts every
// result the same way. The UTF-8 wording stands beside each.
#pragma once

namespace service_text {

// Internet打开失败
inline constexpr char kOpenFailed[] = "Internet" "\xB4\xF2\xBF\xAA\xCA\xA7\xB0\xDC";
// Internet连接失败
inline constexpr char kConnectFailed[] = "Internet" "\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC";
// Internet建立请求失败
inline constexpr char kRequestFailed[] = "Internet" "\xBD\xA8\xC1\xA2\xC7\xEB\xC7\xF3\xCA\xA7\xB0\xDC";
// Internet发送请求失败
inline constexpr char kSendFailed[] = "Internet" "\xB7\xA2\xCB\xCD\xC7\xEB\xC7\xF3\xCA\xA7\xB0\xDC";
// Internet请求失败(StatusCode=   (the status text and ")" follow)
inline constexpr char kStatusFailed[] = "Internet" "\xC7\xEB\xC7\xF3\xCA\xA7\xB0\xDC" "(StatusCode=";
// Internet获取响应失败
inline constexpr char kReadFailed[] = "Internet" "\xBB\xF1\xC8\xA1\xCF\xEC\xD3\xA6\xCA\xA7\xB0\xDC";
// 服务器的响应内容为空
inline constexpr char kEmptyAnswer[] = "\xB7\xFE\xCE\xF1\xC6\xF7\xB5\xC4\xCF\xEC\xD3\xA6\xC4\xDA\xC8\xDD\xCE\xAA\xBF\xD5";
// 请求成功
inline constexpr char kAccepted[] = "\xC7\xEB\xC7\xF3\xB3\xC9\xB9\xA6";

} // namespace service_text
