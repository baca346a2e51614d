// Small pieces both protocol sessions share: reading a request target, checking and cleaning
// header fields on the way out, and the one-line reports of connection faults.
#pragma once

#include <string>
#include <string_view>

namespace qv::https::detail {

char LowerAscii(char c);
bool EqualFold(std::string_view a, std::string_view b);
std::string Lowered(std::string_view s);
// Lowered into `out`, reusing its storage.
void AssignLowered(std::string& out, std::string_view s);

// Splits an origin-form ("/a%20b?x=1"), absolute-form ("https://host/a") or asterisk-form
// target into its percent-decoded path and raw query. False for a malformed target.
bool ParseTarget(std::string_view target, std::string& path, std::string& query);

// A header name that may be sent: a non-empty token.
bool ValidFieldName(std::string_view name);
// A header value as sent: line breaks and NULs become spaces, so a value built from request
// text can never start a header or a body of its own.
std::string CleanFieldValue(std::string_view value);
void AppendCleanFieldValue(std::string& out, std::string_view value);

// Reason phrase for the status line; empty for codes without one.
std::string_view ReasonPhrase(int status);

// One line on standard error about a fault that cost a connection or a stream. Never goes
// through the service's logger: these are the transport's own reports.
void ReportFault(std::string_view line);

}  // namespace qv::https::detail
