// The JSON records that cross the API for payments and card reading, their value sets, and the
// two operations that hand a request to a device offering the matching capability.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/devices/device.h"
#include "server/pkg/pax/show_message.h"
#include "server/pkg/util/result.h"

namespace qv::devices {

// Payment transaction types.
inline constexpr std::string_view paymentTransactionTypeSale = "sale";
inline constexpr std::string_view paymentTransactionTypeReturn = "return";
inline constexpr std::string_view paymentTransactionTypeVoid = "void";

// Payment transaction statuses.
inline constexpr std::string_view paymentTransactionStatusOK = "ok";
inline constexpr std::string_view paymentTransactionStatusDeclined = "declined";
inline constexpr std::string_view paymentTransactionStatusAborted = "aborted";
inline constexpr std::string_view paymentTransactionStatusTimeout = "timeout";
inline constexpr std::string_view paymentTransactionStatusUnknown = "unknown";

// Tender kinds, in the order of the terminal's codes.
inline constexpr std::string_view readCardDataEDCTypeAll = "all";
inline constexpr std::string_view readCardDataEDCTypeCredit = "credit";
inline constexpr std::string_view readCardDataEDCTypeDebit = "debit";
inline constexpr std::string_view readCardDataEDCTypeEBT = "ebt";
inline constexpr std::string_view readCardDataEDCTypeGift = "gift";
inline constexpr std::string_view readCardDataEDCTypeLoyalty = "loyalty";
inline constexpr std::string_view readCardDataEDCTypeCash = "cash";
inline constexpr std::string_view readCardDataEDCTypeCheck = "check";
inline constexpr std::array<std::string_view, 8> kReadCardDataEDCTypes = {
    readCardDataEDCTypeAll,  readCardDataEDCTypeCredit, readCardDataEDCTypeDebit,
    readCardDataEDCTypeEBT,  readCardDataEDCTypeGift,   readCardDataEDCTypeLoyalty,
    readCardDataEDCTypeCash, readCardDataEDCTypeCheck,
};

// Card-reading transaction types, in the order of the terminal's codes.
inline constexpr std::string_view readCardDataTransactionTypeMenu = "menu";
inline constexpr std::string_view readCardDataTransactionTypeSale = "sale";
inline constexpr std::string_view readCardDataTransactionTypeReturn = "return";
inline constexpr std::string_view readCardDataTransactionTypeAuth = "auth";
inline constexpr std::string_view readCardDataTransactionTypePostAuth = "postauth";
inline constexpr std::string_view readCardDataTransactionTypeForced = "forced";
inline constexpr std::string_view readCardDataTransactionTypeAdjust = "adjust";
inline constexpr std::string_view readCardDataTransactionTypeWithdrawal = "withdrawal";
inline constexpr std::string_view readCardDataTransactionTypeActivate = "activate";
inline constexpr std::string_view readCardDataTransactionTypeIssue = "issue";
inline constexpr std::string_view readCardDataTransactionTypeAdd = "add";
inline constexpr std::string_view readCardDataTransactionTypeCashOut = "cashout";
inline constexpr std::string_view readCardDataTransactionTypeDeactivate = "deactivate";
inline constexpr std::string_view readCardDataTransactionTypeReplace = "replace";
inline constexpr std::string_view readCardDataTransactionTypeMerge = "merge";
inline constexpr std::string_view readCardDataTransactionTypeReportLost = "reportlost";
inline constexpr std::string_view readCardDataTransactionTypeVoid = "void";
inline constexpr std::string_view readCardDataTransactionTypeVoidSale = "voidsale";
inline constexpr std::string_view readCardDataTransactionTypeVoidReturn = "voidreturn";
inline constexpr std::string_view readCardDataTransactionTypeVoidAuth = "voidauth";
inline constexpr std::string_view readCardDataTransactionTypeVoidPost = "voidpost";
inline constexpr std::string_view readCardDataTransactionTypeVoidForced = "voidforced";
inline constexpr std::string_view readCardDataTransactionTypeVoidWithdraw = "voidwithdraw";
inline constexpr std::string_view readCardDataTransactionTypeBalance = "balance";
inline constexpr std::string_view readCardDataTransactionTypeVerify = "verify";
inline constexpr std::string_view readCardDataTransactionTypeReactivate = "reactivate";
inline constexpr std::string_view readCardDataTransactionTypeForcedIssue = "forcedissue";
inline constexpr std::string_view readCardDataTransactionTypeForcedAdd = "forcedadd";
inline constexpr std::string_view readCardDataTransactionTypeUnload = "unload";
inline constexpr std::string_view readCardDataTransactionTypeRenew = "renew";
inline constexpr std::string_view readCardDataTransactionTypeGetConvertDetail = "getconvertdetail";
inline constexpr std::string_view readCardDataTransactionTypeConvert = "convert";
inline constexpr std::string_view readCardDataTransactionTypeReversal = "reversal";
inline constexpr std::array<std::string_view, 33> kReadCardDataTransactionTypes = {
    readCardDataTransactionTypeMenu,
    readCardDataTransactionTypeSale,
    readCardDataTransactionTypeReturn,
    readCardDataTransactionTypeAuth,
    readCardDataTransactionTypePostAuth,
    readCardDataTransactionTypeForced,
    readCardDataTransactionTypeAdjust,
    readCardDataTransactionTypeWithdrawal,
    readCardDataTransactionTypeActivate,
    readCardDataTransactionTypeIssue,
    readCardDataTransactionTypeAdd,
    readCardDataTransactionTypeCashOut,
    readCardDataTransactionTypeDeactivate,
    readCardDataTransactionTypeReplace,
    readCardDataTransactionTypeMerge,
    readCardDataTransactionTypeReportLost,
    readCardDataTransactionTypeVoid,
    readCardDataTransactionTypeVoidSale,
    readCardDataTransactionTypeVoidReturn,
    readCardDataTransactionTypeVoidAuth,
    readCardDataTransactionTypeVoidPost,
    readCardDataTransactionTypeVoidForced,
    readCardDataTransactionTypeVoidWithdraw,
    readCardDataTransactionTypeBalance,
    readCardDataTransactionTypeVerify,
    readCardDataTransactionTypeReactivate,
    readCardDataTransactionTypeForcedIssue,
    readCardDataTransactionTypeForcedAdd,
    readCardDataTransactionTypeUnload,
    readCardDataTransactionTypeRenew,
    readCardDataTransactionTypeGetConvertDetail,
    readCardDataTransactionTypeConvert,
    readCardDataTransactionTypeReversal,
};

struct PaymentTransactionRequest {
  std::string Type;                 // "type": one of paymentTransactionType*
  double Amount = 0;                // "amount": currency units; only the magnitude is used
  std::string Reference;            // "reference": names the transaction to void
  std::string ClientTransactionID;  // "clientTransactionId"
  bool CaptureSignature = false;    // "captureSignature"
  bool UploadSignature = false;     // "uploadSignature"

  // The magnitude of the amount in cents, halves rounded away from zero on the product
  // 100 * Amount as the double arithmetic gives it (19.99 -> 1999, 1.005 -> 100).
  std::int64_t AbsAmountInCents() const;
};

struct PaymentTransactionResponse {
  std::string Status;  // one of paymentTransactionStatus*
  double Amount = 0;
  std::string Message;
  std::string MaskedAccount;
  std::string CardholderName;
  std::string CardType;
  std::string TransactionNumber;
  std::string EntryMode;
  std::string AuthCode;
  std::string HostReferenceNumber;
  std::string CardVerificationMethod;
  std::string ApplicationLabel;
  std::string ApplicationIdentifier;
  std::string ApplicationCryptogramType;
  std::string ApplicationCryptogram;
  std::string GatewayTransactionID;
  std::string Base64EncodedSignData;
  std::string SignDataMimeType;
};

struct ReadCardDataRequest {
  std::string TransactionType;  // "transactionType": one of readCardDataTransactionType*
  double Amount = 0;            // "amount"
  std::int64_t Timeout = 0;     // "timeout"
  bool AllowMagneticSwipeEntry = false;
  bool AllowManualEntry = false;
  bool AllowContactlessEntry = false;
  bool AllowScannerEntry = false;
  std::string EDCType;  // "EDCType": one of readCardDataEDCType*
  std::string EncryptionFlag;
  std::string KeySlot;
  std::string MinAccountLength;
  std::string MaxAccountLength;
  std::string AdditionalInfo;
  std::string ContinuousScreen;
};

struct ReadCardDataResponse {
  std::string Command;
  std::string ResponseCode;
  std::string ResponseMessage;
  std::string EntryMode;
  std::string Track1;
  std::string Track2;
  std::string Track3;
  std::string PAN;
  std::string KSN;
  std::string AdditionalInfo;
};

// Request bodies: the first JSON value, an object; keys matched exactly, then without regard to
// case; unknown keys ignored; missing or null keys leave the zero value. An empty body is "EOF";
// a wrong type or a fraction for an integer is the JSON reader's error.
util::Result<PaymentTransactionRequest> ReadPaymentTransactionRequest(std::string_view body);
util::Result<ReadCardDataRequest> ReadReadCardDataRequest(std::string_view body);
util::Result<pax::ShowMessageRequest> ReadShowMessageRequest(std::string_view body);

// Every key, in declared order, also when empty.
std::string MarshalJSON(const PaymentTransactionResponse& response);
std::string MarshalJSON(const ReadCardDataResponse& response);

// The device's own result, unchanged, when it offers the capability; otherwise
// CommandNotSupported().
util::Result<ReadCardDataResponse> SendReadCardDataCommand(const Device& device,
                                                           const ReadCardDataRequest& request);
util::Result<PaymentTransactionResponse> SendStartPaymentTransactionCommand(
    const Device& device, const PaymentTransactionRequest& request);

}  // namespace qv::devices
