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
// 服务器地址不正确: (the address follows) - an address with a scheme that does not pass
inline constexpr char kBadAddress[] = "\xB7\xFE\xCE\xF1\xC6\xF7\xB5\xD8\xD6\xB7\xB2\xBB\xD5\xFD\xC8\xB7" ": ";
// HTTPS证书验证失败: (the host and the reason follow)
inline constexpr char kCertificateRefused[] = "HTTPS" "\xD6\xA4\xCA\xE9\xD1\xE9\xD6\xA4\xCA\xA7\xB0\xDC" ": ";
// HTTPS安全连接失败: (the host and the reason follow)
inline constexpr char kSecureLinkFailed[] = "HTTPS" "\xB0\xB2\xC8\xAB\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC" ": ";
// 证书不受信任
inline constexpr char kUntrusted[] = "\xD6\xA4\xCA\xE9\xB2\xBB\xCA\xDC\xD0\xC5\xC8\xCE";
// 证书与主机名不符
inline constexpr char kWrongHost[] = "\xD6\xA4\xCA\xE9\xD3\xEB\xD6\xF7\xBB\xFA\xC3\xFB\xB2\xBB\xB7\xFB";
// 证书已过期或尚未生效
inline constexpr char kOutOfDate[] = "\xD6\xA4\xCA\xE9\xD2\xD1\xB9\xFD\xC6\xDA\xBB\xF2\xC9\xD0\xCE\xB4\xC9\xFA\xD0\xA7";
// CA文件无法读取
inline constexpr char kCaFileUnreadable[] = "CA" "\xCE\xC4\xBC\xFE\xCE\xDE\xB7\xA8\xB6\xC1\xC8\xA1";

} // namespace service_text
