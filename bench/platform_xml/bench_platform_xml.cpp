// The event parser against expat called directly, on a gateway-sized response: the wrapper's cost
// per document should stay small next to expat's own work.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "bench/common/bench_main.h"
#include "platform/xml/xml_event_parser.h"

namespace {

// Builds the document both benchmarks parse. Each calls it before its timed loop, so the string
// building is not measured.
std::string response() {
    std::string xml = R"(<?xml version="1.0"?><Response type="gateway" version="4.2"><Result duplicate="N">)"
                      "<LocalResult>0</LocalResult><AuthCode>A1B2C3</AuthCode></Result><CardDetails>"
                      R"(<CardScheme id="2"><Description>VISA</Description></CardScheme><ICC type="EMV">)";
    for (int i = 0; i < 60; ++i) {
        // The suffix is the decimal text of 10 + i, so the tag ids run from 0x9F10 to 0x9F69.
        xml += R"(<ICCTag tagid="0x9F)" + std::to_string(10 + i) +
               R"(" type="AsciiHex">A0000000031010</ICCTag>)";
    }
    xml += "</ICC></CardDetails><TransactionDetails><ExtendedPropertyList>";
    for (int i = 0; i < 20; ++i) {
        // The &amp; matters: expat hands such text over in pieces ("value ", "&", " more") rather
        // than as one run.
        xml += R"(<ExtendedProperty id="p)" + std::to_string(i) + R"(">value &amp; more</ExtendedProperty>)";
    }
    xml += "</ExtendedPropertyList></TransactionDetails></Response>";
    return xml;
}

// Does almost nothing per event, so the time measured is the parser's. An ICCTag start with its
// tagid and type adds 3, and a text event adds 1 only when it is not empty.
struct Counter : vplatform::XmlEventHandler {
    std::size_t events = 0;
    void startElement(std::string_view, const vplatform::XmlAttributes& a) override {
        events += 1 + a.size();
    }
    void characters(std::string_view t) override { events += t.size() != 0; }
    void endElement(std::string_view) override { ++events; }
};

// One parser serves the whole run, and reset() readies it before each document. The counter is
// declared first because the parser reports to it and must not outlive it. The count keeps growing
// across iterations.
void BM_EventParser(benchmark::State& state) {
    const std::string xml = response();
    Counter counter;
    vplatform::XmlEventParser parser(counter);
    for (auto _ : state) {
        parser.reset();
        benchmark::DoNotOptimize(parser.parse(xml));
    }
    benchmark::DoNotOptimize(counter.events);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_EventParser);

// Creates and frees an expat parser for every document, so that cost is part of this time.
void BM_ExpatDirect(benchmark::State& state) {
    const std::string xml = response();
    std::size_t events = 0;
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, &events);
        XML_SetElementHandler(
            p,
            [](void* ud, const XML_Char*, const XML_Char** atts) {
                auto& n = *static_cast<std::size_t*>(ud);
                ++n;
                // The array alternates names and values and ends with a null, so a step of two
                // counts each attribute once, as Counter does.
                for (; atts[0]; atts += 2) ++n;
            },
            [](void* ud, const XML_Char*) { ++*static_cast<std::size_t*>(ud); });
        XML_SetCharacterDataHandler(
            p, [](void* ud, const XML_Char*, int len) { *static_cast<std::size_t*>(ud) += len != 0; });
        // XML_TRUE marks this buffer as the last, so the whole document is parsed in one call.
        benchmark::DoNotOptimize(XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE));
        XML_ParserFree(p);
    }
    benchmark::DoNotOptimize(events);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ExpatDirect);

}  // namespace

VBENCH_MAIN()
