#include "server/api/handlers.h"

#include <optional>
#include <string>
#include <string_view>

#include "server/api/response.h"
#include "server/devices/capabilities.h"
#include "server/devices/payments.h"
#include "server/devices/printers_tar.h"
#include "server/devices/registry.h"
#include "server/pkg/json/writer.h"
#include "server/pkg/pax/show_message.h"
#include "server/pkg/util/base64.h"
#include "server/version/version.h"

namespace qv::api {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a space, "%XX" a byte; a broken escape makes the
// whole pair unusable, as browsers and servers commonly treat it.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of `key` in a raw query string, if the key is present. Pairs are separated by
// "&"; a pair holding ";" or a broken escape is skipped.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const auto name = unescapeQuery(pair.substr(0, eq));
    if (!name) continue;
    const auto value =
        unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    if (*name == key) return value;
  }
  return std::nullopt;
}

util::Error bodyTooLarge() {
  return util::Error("request body too large (limit " + std::to_string(kMaxBodyBytes >> 20) +
                     " MiB)");
}

// The device named by the route's "id", or the error reply already written.
devices::DevicePtr lookUp(devices::Registry& registry, https::Response& w,
                          const router::Params& params) {
  auto device = registry.DeviceByID(router::Param(params, "id"));
  if (!device) {
    writeJSONErrorResponse(w, device.error());
    return nullptr;
  }
  return std::move(device).value();
}

// Reads a JSON route's body into its record; empty when the error reply has been written.
template <class Record, class ReadFn>
std::optional<Record> readBody(https::Response& w, const https::Request& r, ReadFn read) {
  if (r.body_too_large) {
    writeJSONErrorResponse(w, bodyTooLarge());
    return std::nullopt;
  }
  auto record = read(r.body);
  if (!record) {
    writeJSONErrorResponse(w, record.error());
    return std::nullopt;
  }
  return std::move(record).value();
}

void writeResultTrue(https::Response& w) {
  json::Writer out;
  out.BeginObject().Key("result").Bool(true).EndObject();
  writeJSONResponse(w, out.str());
}

}  // namespace

void root(https::Response& w, https::Request&, const router::Params&) {
  json::Writer out;
  out.BeginObject().Key("status").String("ok").Key("version").String(version::kVersion).EndObject();
  writeJSONResponse(w, out.str());
}

void devicesIndex(devices::Registry& registry, https::Response& w, https::Request& r,
                  const router::Params&) {
  if (firstQueryValue(r.query, "refresh") == "true") {
    // A failure is stored by the registry and reported from the snapshot below.
    [[maybe_unused]] const auto refreshed = registry.Refresh();
  }
  registry.InitialRefresh();
  const auto snapshot = registry.Current();
  if (snapshot.error) {
    writeJSONErrorResponse(w, *snapshot.error);
    return;
  }
  json::Writer out;
  out.BeginArray();
  for (const auto& device : *snapshot.devices) out.Raw(device->MarshalJSON());
  out.EndArray();
  writeJSONResponse(w, out.str());
}

void devicesPrintImages(devices::Registry& registry, https::Response& w, https::Request& r,
                        const router::Params& params) {
  const auto device = lookUp(registry, w, params);
  if (!device) return;
  // The decoder only pulls from the body when the archive reader asks, so a device without the
  // capability never has its body looked at.
  util::Base64Decoder archive(r.body);
  const auto* printer = devices::As<devices::Printer>(*device);
  if (printer == nullptr) {
    writeJSONErrorResponse(w, devices::CommandNotSupported());
    return;
  }
  if (r.body_too_large) {
    writeJSONErrorResponse(w, bodyTooLarge());
    return;
  }
  if (const auto printed = devices::PrintTar(*printer, archive); !printed) {
    writeJSONErrorResponse(w, printed.error());
    return;
  }
  writeJSONString(w, "Successfully printed");
}

void devicesResetDevice(devices::Registry& registry, https::Response& w, https::Request&,
                        const router::Params& params) {
  const auto device = lookUp(registry, w, params);
  if (!device) return;
  const auto* resetter = devices::As<devices::TerminalResetter>(*device);
  if (resetter == nullptr) {
    writeJSONErrorResponse(w, devices::CommandNotSupported());
    return;
  }
  if (const auto reset = resetter->ResetDevice(); !reset) {
    writeJSONErrorResponse(w, reset.error());
    return;
  }
  writeResultTrue(w);
}

void devicesReadCardData(devices::Registry& registry, https::Response& w, https::Request& r,
                         const router::Params& params) {
  const auto device = lookUp(registry, w, params);
  if (!device) return;
  const auto request =
      readBody<devices::ReadCardDataRequest>(w, r, devices::ReadReadCardDataRequest);
  if (!request) return;
  const auto response = devices::SendReadCardDataCommand(*device, *request);
  if (!response) {
    writeJSONErrorResponse(w, response.error());
    return;
  }
  writeJSONResponse(w, devices::MarshalJSON(*response));
}

void paxShowMessage(devices::Registry& registry, https::Response& w, https::Request& r,
                    const router::Params& params) {
  const auto device = lookUp(registry, w, params);
  if (!device) return;
  const auto request = readBody<pax::ShowMessageRequest>(w, r, devices::ReadShowMessageRequest);
  if (!request) return;
  const auto* display = devices::As<devices::PaxCustomerFacingDisplay>(*device);
  if (display == nullptr) {
    writeJSONErrorResponse(w, devices::CommandNotSupported());
    return;
  }
  if (const auto shown = display->PaxShowMessage(*request); !shown) {
    writeJSONErrorResponse(w, shown.error());
    return;
  }
  writeResultTrue(w);
}

void paxClearMessage(devices::Registry& registry, https::Response& w, https::Request&,
                     const router::Params& params) {
  const auto device = lookUp(registry, w, params);
  if (!device) return;
  const auto* display = devices::As<devices::PaxCustomerFacingDisplay>(*device);
  if (display == nullptr) {
    writeJSONErrorResponse(w, devices::CommandNotSupported());
    return;
  }
  if (const auto cleared = display->PaxClearMessage(); !cleared) {
    writeJSONErrorResponse(w, cleared.error());
    return;
  }
  writeResultTrue(w);
}

void devicesKickCashDrawer(devices::Registry& registry, https::Response& w, https::Request&,
                           const router::Params& params) {
  const auto device = lookUp(registry, w, params);
  if (!device) return;
  const auto* kicker = devices::As<devices::CashDrawerKicker>(*device);
  if (kicker == nullptr) {
    writeJSONErrorResponse(w, devices::CommandNotSupported());
    return;
  }
  if (const auto kicked = kicker->KickCashDrawer(); !kicked) {
    writeJSONErrorResponse(w, kicked.error());
    return;
  }
  writeJSONString(w, "Successfully kicked cash drawer");
}

void devicesStartPaymentTransaction(devices::Registry& registry, https::Response& w,
                                    https::Request& r, const router::Params& params) {
  const auto device = lookUp(registry, w, params);
  if (!device) return;
  const auto request =
      readBody<devices::PaymentTransactionRequest>(w, r, devices::ReadPaymentTransactionRequest);
  if (!request) return;
  const auto response = devices::SendStartPaymentTransactionCommand(*device, *request);
  if (!response) {
    writeJSONErrorResponse(w, response.error());
    return;
  }
  writeJSONResponse(w, devices::MarshalJSON(*response));
}

}  // namespace qv::api
