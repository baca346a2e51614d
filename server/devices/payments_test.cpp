/*
 * Checks the payment plumbing: how amounts become cents, how request bodies are read into records
 * (exact and case-free keys, null, trailing text, wrong types, empty bodies), that responses write
 * every key in a fixed order, and that the two senders hand requests to a device with the matching
 * capability, return its result or error unchanged, and refuse a device without it.
 */
#include "server/devices/payments.h"

#include <gtest/gtest.h>

#include <limits>

#include "server/devices/lan_devices.h"
#include "server/devices/testing/fake_devices.h"

namespace qv::devices {
namespace {

using testing::Record;

TEST(PaymentsTest, AbsAmountInCents) {
  const struct {
    double amount;
    std::int64_t want;
  } kCases[] = {
      {12.5, 1250},
      {-12.5, 1250},
      {0.005, 1},
      {-0.005, 1},
      {0.004, 0},
      {19.99, 1999},
      {1.005, 100},
      {0, 0},
      {0.015, 2},
      {-2.675, 268},  // the product lands on -267.5
      {1e300, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.amount);
    PaymentTransactionRequest r;
    r.Amount = c.amount;
    EXPECT_EQ(r.AbsAmountInCents(), c.want);
  }
}

// Text after the object and an unknown key holding an array are both ignored, and the negative
// amount is stored as sent, because only AbsAmountInCents drops the sign.
TEST(PaymentsTest, ReadsEveryPaymentKey) {
  auto r = ReadPaymentTransactionRequest(
      R"({"type":"void","amount":-12.5,"reference":"R1","clientTransactionId":"C9",)"
      R"("captureSignature":true,"uploadSignature":true,"unknown":[1,2]} trailing)");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Type, "void");
  EXPECT_EQ(r->Amount, -12.5);
  EXPECT_EQ(r->Reference, "R1");
  EXPECT_EQ(r->ClientTransactionID, "C9");
  EXPECT_TRUE(r->CaptureSignature);
  EXPECT_TRUE(r->UploadSignature);
}

// "Amount" and "TYPE" reach their fields through the case-free match, and a null reference leaves
// the empty string.
TEST(PaymentsTest, KeysMatchWithoutCaseAndNullLeavesZero) {
  auto r = ReadPaymentTransactionRequest(R"({"Amount":3.25,"TYPE":"sale","reference":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Amount, 3.25);
  EXPECT_EQ(r->Type, "sale");
  EXPECT_EQ(r->Reference, "");
}

// Each body that is not a record of the right types fails with some error text.
TEST(PaymentsTest, BodiesThatAreNotRecords) {
  const struct {
    std::string_view name, body;
  } kCases[] = {
      {"amount as text", R"({"amount":"12.50"})"},
      {"flag as number", R"({"captureSignature":1})"},
      {"array", "[]"},
      {"not json", "amount=12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ReadPaymentTransactionRequest(c.body);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
  }
  // A body of only whitespace counts as empty, so it also gives "EOF".
  for (const std::string_view empty : {"", "  \n"}) {
    auto r = ReadPaymentTransactionRequest(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "EOF");
  }
}

// Each key uses its JSON spelling; "EDCType" keeps its capitals.
TEST(PaymentsTest, ReadsEveryCardDataKey) {
  auto r = ReadReadCardDataRequest(
      R"({"transactionType":"sale","amount":1.5,"timeout":3000,"allowMagneticSwipeEntry":true,)"
      R"("allowManualEntry":true,"allowContactlessEntry":true,"allowScannerEntry":true,)"
      R"("EDCType":"gift","encryptionFlag":"1","keySlot":"2","minAccountLength":"12",)"
      R"("maxAccountLength":"19","additionalInfo":"x=y","continuousScreen":"0"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->TransactionType, "sale");
  EXPECT_EQ(r->Amount, 1.5);
  EXPECT_EQ(r->Timeout, 3000);
  EXPECT_TRUE(r->AllowMagneticSwipeEntry && r->AllowManualEntry && r->AllowContactlessEntry &&
              r->AllowScannerEntry);
  EXPECT_EQ(r->EDCType, "gift");
  EXPECT_EQ(r->EncryptionFlag, "1");
  EXPECT_EQ(r->KeySlot, "2");
  EXPECT_EQ(r->MinAccountLength, "12");
  EXPECT_EQ(r->MaxAccountLength, "19");
  EXPECT_EQ(r->AdditionalInfo, "x=y");
  EXPECT_EQ(r->ContinuousScreen, "0");

  // Timeout is an integer field, so a fraction there is the JSON reader's error.
  EXPECT_FALSE(ReadReadCardDataRequest(R"({"timeout":1.5})"));
}

// An empty object yields a record of empty strings and false flags.
TEST(PaymentsTest, ReadsEveryShowMessageKey) {
  auto empty = ReadShowMessageRequest("{}");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->Line1, "");
  EXPECT_FALSE(empty->TopDown);

  auto r = ReadShowMessageRequest(
      R"({"line1":"a","line2":"b","title":"t","topDown":true,"taxLine":"tx","totalLine":"to",)"
      R"("imageName":"in","imageDescription":"id","lineItemAction":"la","itemIndex":"ii"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Line1, "a");
  EXPECT_EQ(r->Line2, "b");
  EXPECT_EQ(r->Title, "t");
  EXPECT_TRUE(r->TopDown);
  EXPECT_EQ(r->TaxLine, "tx");
  EXPECT_EQ(r->TotalLine, "to");
  EXPECT_EQ(r->ImageName, "in");
  EXPECT_EQ(r->ImageDescription, "id");
  EXPECT_EQ(r->LineItemAction, "la");
  EXPECT_EQ(r->ItemIndex, "ii");
}

// Even an empty response writes all eighteen keys, strings as "" and the amount as 0; keys are
// camel case except "PAN" and "KSN", and the gateway key ends in "Id".
TEST(PaymentsTest, ResponsesWriteEveryKeyInOrder) {
  EXPECT_EQ(MarshalJSON(PaymentTransactionResponse{}),
            R"({"status":"","amount":0,"message":"","maskedAccount":"","cardholderName":"",)"
            R"("cardType":"","transactionNumber":"","entryMode":"","authCode":"",)"
            R"("hostReferenceNumber":"","cardVerificationMethod":"","applicationLabel":"",)"
            R"("applicationIdentifier":"","applicationCryptogramType":"",)"
            R"("applicationCryptogram":"","gatewayTransactionId":"",)"
            R"("base64EncodedSignData":"","signDataMimeType":""})");
  PaymentTransactionResponse paid;
  paid.Status = std::string(paymentTransactionStatusOK);
  paid.Amount = 19.99;
  paid.MaskedAccount = "************1234";
  paid.SignDataMimeType = "image/svg+xml";
  const std::string json = MarshalJSON(paid);
  // 19.99 comes out in its short form, and the amount follows the status directly.
  EXPECT_NE(json.find(R"("status":"ok","amount":19.99,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("maskedAccount":"************1234",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("signDataMimeType":"image/svg+xml"})"), std::string::npos) << json;

  ReadCardDataResponse card;
  card.PAN = "4111";
  EXPECT_EQ(MarshalJSON(card),
            R"({"command":"","responseCode":"","responseMessage":"","entryMode":"",)"
            R"("track1":"","track2":"","track3":"","PAN":"4111","KSN":"","additionalInfo":""})");
}

// The fake terminal returns the first listed result to a payment and the second to a card read, as
// the checks show; Recorded() lists each request it was handed.
TEST(PaymentsTest, SendersUseTheCapabilityOrRefuse) {
  PaymentTransactionResponse declined;
  declined.Status = std::string(paymentTransactionStatusDeclined);
  ReadCardDataResponse card;
  card.Track2 = "track";
  const testing::FakeTerminal terminal(Record("t", "Terminal"), {declined, card, {}, {}, {}});
  PaymentTransactionRequest payment;
  payment.Reference = "R7";
  ReadCardDataRequest read;
  read.EDCType = std::string(readCardDataEDCTypeGift);

  auto paid = SendStartPaymentTransactionCommand(terminal, payment);
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->Status, "declined");
  auto got = SendReadCardDataCommand(terminal, read);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Track2, "track");
  const auto calls = terminal.Recorded();
  ASSERT_EQ(calls.payments.size(), 1u);
  EXPECT_EQ(calls.payments[0].Reference, "R7");
  ASSERT_EQ(calls.card_reads.size(), 1u);
  EXPECT_EQ(calls.card_reads[0].EDCType, "gift");

  // Device errors come back with their text untouched, not wrapped.
  const testing::FakeTerminal failing(
      Record("f", "Failing"), {util::Error("pax: timeout"), util::Error("pax: busy"), {}, {}, {}});
  EXPECT_EQ(SendStartPaymentTransactionCommand(failing, payment).error().text(), "pax: timeout");
  EXPECT_EQ(SendReadCardDataCommand(failing, read).error().text(), "pax: busy");

  // A printer offers neither capability, so both senders refuse with CommandNotSupported().
  const testing::FakePrinter printer(Record("p", "Printer"));
  EXPECT_EQ(SendStartPaymentTransactionCommand(printer, payment).error(), CommandNotSupported());
  EXPECT_EQ(SendReadCardDataCommand(printer, read).error(), CommandNotSupported());
}

}  // namespace
}  // namespace qv::devices
