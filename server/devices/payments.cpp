/*
 * Turns payment request bodies into request structs through tables that bind each JSON key to a
 * member, writes the response structs back as JSON objects, and hands commands to a device only
 * when it has the matching capability. AbsAmountInCents turns the decimal amount into whole cents.
 */
#include "server/devices/payments.h"

#include <cmath>
#include <limits>

#include "server/devices/capabilities.h"
#include "server/pkg/json/reader.h"
#include "server/pkg/json/writer.h"

namespace qv::devices {

std::int64_t PaymentTransactionRequest::AbsAmountInCents() const {
  const double cents = Amount * 100;
  if (std::fabs(cents) < 0.5) return 0;
  const double rounded = std::fabs(std::trunc(cents + std::copysign(0.5, cents)));
  // An amount no till could take must not wrap around through the conversion.
  constexpr double kLimit = 9223372036854775807.0;
  // Written as !(x < limit) so NaN, whose comparisons are all false, lands here with the
  // infinities and returns the int64 maximum.
  if (!(rounded < kLimit)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

util::Result<PaymentTransactionRequest> ReadPaymentTransactionRequest(std::string_view body) {
  PaymentTransactionRequest r;
  // Each entry binds a JSON key to the member of r that receives its value.
  const json::Field fields[] = {
      {"type", &r.Type},
      {"amount", &r.Amount},
      {"reference", &r.Reference},
      {"clientTransactionId", &r.ClientTransactionID},
      {"captureSignature", &r.CaptureSignature},
      {"uploadSignature", &r.UploadSignature},
  };
  // On a read error the partly filled r is dropped and only the error goes back.
  if (auto read = json::ReadObject(body, "PaymentTransactionRequest", fields); !read) {
    return read.error();
  }
  return r;
}

util::Result<ReadCardDataRequest> ReadReadCardDataRequest(std::string_view body) {
  ReadCardDataRequest r;
  const json::Field fields[] = {
      {"transactionType", &r.TransactionType},
      {"amount", &r.Amount},
      {"timeout", &r.Timeout},
      {"allowMagneticSwipeEntry", &r.AllowMagneticSwipeEntry},
      {"allowManualEntry", &r.AllowManualEntry},
      {"allowContactlessEntry", &r.AllowContactlessEntry},
      {"allowScannerEntry", &r.AllowScannerEntry},
      {"EDCType", &r.EDCType},
      {"encryptionFlag", &r.EncryptionFlag},
      {"keySlot", &r.KeySlot},
      {"minAccountLength", &r.MinAccountLength},
      {"maxAccountLength", &r.MaxAccountLength},
      {"additionalInfo", &r.AdditionalInfo},
      {"continuousScreen", &r.ContinuousScreen},
  };
  if (auto read = json::ReadObject(body, "ReadCardDataRequest", fields); !read) {
    return read.error();
  }
  return r;
}

util::Result<pax::ShowMessageRequest> ReadShowMessageRequest(std::string_view body) {
  pax::ShowMessageRequest r;
  const json::Field fields[] = {
      {"line1", &r.Line1},
      {"line2", &r.Line2},
      {"title", &r.Title},
      {"topDown", &r.TopDown},
      {"taxLine", &r.TaxLine},
      {"totalLine", &r.TotalLine},
      {"imageName", &r.ImageName},
      {"imageDescription", &r.ImageDescription},
      {"lineItemAction", &r.LineItemAction},
      {"itemIndex", &r.ItemIndex},
  };
  if (auto read = json::ReadObject(body, "ShowMessageRequest", fields); !read) {
    return read.error();
  }
  return r;
}

// Every key is written on each call, in this fixed order, empty strings included.
std::string MarshalJSON(const PaymentTransactionResponse& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("status").String(r.Status);
  w.Key("amount").Number(r.Amount);
  w.Key("message").String(r.Message);
  w.Key("maskedAccount").String(r.MaskedAccount);
  w.Key("cardholderName").String(r.CardholderName);
  w.Key("cardType").String(r.CardType);
  w.Key("transactionNumber").String(r.TransactionNumber);
  w.Key("entryMode").String(r.EntryMode);
  w.Key("authCode").String(r.AuthCode);
  w.Key("hostReferenceNumber").String(r.HostReferenceNumber);
  w.Key("cardVerificationMethod").String(r.CardVerificationMethod);
  w.Key("applicationLabel").String(r.ApplicationLabel);
  w.Key("applicationIdentifier").String(r.ApplicationIdentifier);
  w.Key("applicationCryptogramType").String(r.ApplicationCryptogramType);
  w.Key("applicationCryptogram").String(r.ApplicationCryptogram);
  w.Key("gatewayTransactionId").String(r.GatewayTransactionID);
  w.Key("base64EncodedSignData").String(r.Base64EncodedSignData);
  w.Key("signDataMimeType").String(r.SignDataMimeType);
  w.EndObject();
  return w.Take();
}

std::string MarshalJSON(const ReadCardDataResponse& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("command").String(r.Command);
  w.Key("responseCode").String(r.ResponseCode);
  w.Key("responseMessage").String(r.ResponseMessage);
  w.Key("entryMode").String(r.EntryMode);
  w.Key("track1").String(r.Track1);
  w.Key("track2").String(r.Track2);
  w.Key("track3").String(r.Track3);
  w.Key("PAN").String(r.PAN);
  w.Key("KSN").String(r.KSN);
  w.Key("additionalInfo").String(r.AdditionalInfo);
  w.EndObject();
  return w.Take();
}

// As yields a pointer only for a device with that capability; any other device gets
// CommandNotSupported without being asked.
util::Result<ReadCardDataResponse> SendReadCardDataCommand(const Device& device,
                                                           const ReadCardDataRequest& request) {
  if (const auto* reader = As<CardDataReader>(device)) return reader->ReadCardData(request);
  return CommandNotSupported();
}

util::Result<PaymentTransactionResponse> SendStartPaymentTransactionCommand(
    const Device& device, const PaymentTransactionRequest& request) {
  if (const auto* starter = As<PaymentTransactionStarter>(device)) {
    return starter->StartPaymentTransaction(request);
  }
  return CommandNotSupported();
}

}  // namespace qv::devices
