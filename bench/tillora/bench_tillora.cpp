/*
 * Times two separate pieces of work: a gateway exchange's XML, and the decoding of a BER record.
 * The first writes a request from a prepared object and then parses a fixed response text, which
 * does not depend on the request written. The second encodes a 300-byte record once and decodes it
 * again on every pass. Inputs are built before the timed loops, so only writing, parsing and
 * decoding are measured.
 */
#include <benchmark/benchmark.h>

#include "bench/common/bench_main.h"
#include "platform/core/log.h"
#include "tillora/codec/cc_ber.h"
#include "tillora/vureduduxml/cex_request.h"
#include "tillora/vureduduxml/cex_response.h"

using namespace vendamo;

namespace {

CEXRequest authRequest() {
    CEXRequest r;
    r.setAmount("1000");
    r.setCurrencyCode("826");
    r.setUserReference("order-1234");
    r.setTerminalId("12345678");
    r.setTransactionKey("TransactionKey123");
    r.setSoftwareName("Till");
    r.setSoftwareVersion("2.0");
    // The card data repeats the fields above: 0x9f02 holds the amount 1000 padded to twelve
    // digits, and 0x5f2a the currency 826 padded to four.
    const char* tags[][2] = {{"0x9f02", "000000001000"},
                             {"0x9f03", "000000000000"},
                             {"0x9f1a", "0826"},
                             {"0x95", "0000008000"},
                             {"0x5f2a", "0826"},
                             {"0x9a", "250101"},
                             {"0x9c", "00"},
                             {"0x9f37", "1a2b3c4d"},
                             {"0x82", "1980"},
                             {"0x9f36", "0012"},
                             {"0x9f26", "0123456789abcdef"},
                             {"0x9f10", "06010a03a40000"}};
    for (const auto& t : tags) r.addIccTag(CEXIccTag::iccTagWithTagValue(t[0], t[1]));
    return r;
}

const std::string kResponse =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response type=\"VureDuduXML\" version=\"1.5.0\">"
    "<Result><LocalResult>0</LocalResult><AuthCode>A1B2C3</AuthCode><AcquirerResponseCode>00</"
    "AcquirerResponseCode>"
    "<AuthorisationEntity>CardIssuer</AuthorisationEntity></Result>"
    "<CardDetails><PAN>476173******0119</PAN><ExpiryDate format=\"yyMM\">2512</ExpiryDate>"
    "<CardScheme id=\"1\"><Description>Visa</Description></CardScheme><ICC type=\"EMV\">"
    "<ICCTag tagid=\"0x91\">0a0b0c0d0e0f0001</ICCTag><ICCTag tagid=\"0x8a\">3030</ICCTag></ICC></CardDetails>"
    "<TransactionDetails><VureDuduReference>0123456789abcdef0123456789abcdef0123</VureDuduReference>"
    "<LocalDateTime format=\"yyyy-MM-dd HH:mm:ss\">2025-01-02 10:30:00</LocalDateTime>"
    "<CurrencyData currencyCode=\"826\" currencySymbol=\"GBP\" currencyAlpha=\"GBP\" currencyExponent=\"2\"/>"
    "</TransactionDetails></Response>";

void BM_WriteAndParseOnePair(benchmark::State& state) {
    const CEXRequest request = authRequest();
    for (auto _ : state) {
        // Writer, document and response are new on each pass, so nothing carries over from the
        // last one and their setup and teardown are timed too. The request is const and shared by
        // all passes.
        CEXXmlWriter writer(CEXXmlEncodingUtf8);
        benchmark::DoNotOptimize(request.validate());
        std::string document = request.generateRequestXml(writer);
        benchmark::DoNotOptimize(document);
        CEXResponse response;
        std::optional<vplatform::Error> error;
        benchmark::DoNotOptimize(response.parseResponseXmlError(kResponse, &error));
    }
}
BENCHMARK(BM_WriteAndParseOnePair);

vplatform::Bytes record300() {
    // FF8101 with a three-byte length (6 header bytes) holding twelve 24-byte items and one 6-byte one.
    CCTlv root(0xFF8101);
    // Each item is a two-byte tag, one length byte and 21 value bytes, 24 in all. Twelve make 288,
    // and the 5A item adds 1 + 1 + 4, giving 294. That is above 255, so the outer length takes
    // three bytes (82 01 26), and with the three-byte tag the record comes to 300.
    for (int tag = 0xDF01; tag <= 0xDF0C; ++tag)
        root.addChildWithTagIdAndValue(tag, vplatform::Bytes(21, 0x42));
    root.addChildWithTagIdAndValue(0x5A, vplatform::Bytes(4, 0x41));
    return CCBer::tlvToBytes(root);
}

void BM_BerParse300(benchmark::State& state) {
    const vplatform::Bytes record = record300();
    // Guards the size the benchmark is named for. A skip set before the loop makes the loop run no
    // iterations, so no return is needed.
    if (record.size() != 300) state.SkipWithError("record is not 300 bytes");
    for (auto _ : state) benchmark::DoNotOptimize(CCBer::decode(record));
}
BENCHMARK(BM_BerParse300);

}  // namespace

VBENCH_MAIN()
