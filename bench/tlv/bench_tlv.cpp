// One EMV record (283 bytes, 30 primitive tags, as a card answer holds them) walked and parsed in one
// run: a minimal walker written here (tag and length bytes, bounds checks only), the shared walker,
// each codec's parse into its flat result (the record's bytes and an index of its items), and each
// codec's parse into the dictionary or tree its named API returns, which is made from that flat result.
// Every side checks that it read all 30 items and their value bytes, each parse that every item came
// out with its own tag and value, and that it allocates nothing beyond what its result keeps (counted
// by the program's own operator new on one parse after the timed loop). The shared walk may take at
// most 1.2 times the minimal one, and each parse into a flat result at most 3 times the shared walk.
//
// Each named API's parse also has an allocation floor beside it: the heap blocks one parse takes, of
// the same sizes, allocated and the previous set freed as the parse loop replaces its result, with no
// parsing at all. No parse into that result type can run faster than its floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bench/common/allocation_count.h"
#include "bench/common/bench_main.h"
#include "draviton/core/dvt_tlv.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "lumeko/mpi_tlv.h"
#include "platform/core/ber_tlv.h"
#include "platform/core/ber_tlv_index.h"
#include "platform/core/hex.h"

namespace {

using vplatform::Bytes;

using vbench::allocationsOf;

void checkAllocations(benchmark::State& state, std::size_t taken, std::size_t kept) {
    state.counters["allocations"] = static_cast<double>(taken);
    if (taken != kept) state.SkipWithError("the parse allocates more than its result keeps");
}

// A string's own heap block, when its text is too long to sit inside it.
std::size_t heapBlocks(const std::string& text) { return text.size() > std::string().capacity() ? 1 : 0; }

struct Field {
    std::uint32_t tag;
    std::size_t length;
};

// The tags of a contact transaction record; the issuer data's length brings the record to 283 bytes.
constexpr Field kFields[] = {
    {0x9F02, 6}, {0x9F03, 6}, {0x9F1A, 2},  {0x95, 5},    {0x5F2A, 2}, {0x9A, 3},   {0x9C, 1},   {0x9F37, 4},
    {0x82, 2},   {0x9F36, 2}, {0x9F10, 32}, {0x9F26, 8},  {0x9F27, 1}, {0x84, 7},   {0x9F09, 2}, {0x9F33, 3},
    {0x9F34, 3}, {0x9F35, 1}, {0x9F1E, 8},  {0x9F53, 1},  {0x9F41, 4}, {0x5F34, 1}, {0x4F, 7},   {0x50, 10},
    {0x57, 19},  {0x5A, 8},   {0x5F24, 3},  {0x5F20, 26}, {0x9F06, 7}, {0x9F12, 0},
};
constexpr std::size_t kItems = std::size(kFields);
constexpr std::size_t kRecordSize = 283;

struct Record {
    Bytes bytes;
    std::size_t valueBytes = 0;
    std::vector<Bytes> values;  // each field's value, in the order of kFields
};

const Record& record() {
    static const Record r = [] {
        std::size_t fixed = 0;  // tags, one-byte length fields and every value but the last
        for (std::size_t i = 0; i < kItems; ++i)
            fixed += vplatform::ber::tagSize(kFields[i].tag) + 1 + (i + 1 < kItems ? kFields[i].length : 0);
        Record out;
        for (std::size_t i = 0; i < kItems; ++i) {
            const std::size_t length = i + 1 < kItems ? kFields[i].length : kRecordSize - fixed;
            Bytes value;
            for (std::size_t k = 0; k < length; ++k) value.push_back(static_cast<std::uint8_t>(0x30 + i + k));
            vplatform::ber::appendTag(out.bytes, kFields[i].tag);
            vplatform::ber::appendLength(out.bytes, length);
            out.bytes.insert(out.bytes.end(), value.begin(), value.end());
            out.valueBytes += length;
            out.values.push_back(std::move(value));
        }
        return out;
    }();
    return r;
}

void check(benchmark::State& state, std::size_t items, std::size_t valueBytes) {
    if (record().bytes.size() != kRecordSize) state.SkipWithError("the record is not 283 bytes");
    if (items != kItems || valueBytes != record().valueBytes) state.SkipWithError("not every item was read");
}

// Field k of the record came out as item k with this tag and value.
bool isField(std::size_t k, std::uint64_t tag, vplatform::ByteView value) {
    if (k >= kItems || tag != kFields[k].tag) return false;
    const Bytes& expected = record().values[k];
    return std::equal(value.begin(), value.end(), expected.begin(), expected.end());
}

void checkFields(benchmark::State& state, bool same) {
    if (!same) state.SkipWithError("an item came out with another tag or value");
}

void BM_MinimalWalk(benchmark::State& state) {
    const Bytes& data = record().bytes;
    std::size_t items = 0, valueBytes = 0;
    for (auto _ : state) {
        items = valueBytes = 0;
        const std::uint8_t* d = data.data();
        const std::size_t n = data.size();
        std::size_t p = 0;
        while (p < n) {
            if ((d[p++] & 0x1F) == 0x1F)
                while (p < n && (d[p++] & 0x80)) {
                }
            if (p >= n) break;
            std::size_t length = d[p++];
            if (length == 0x81) {
                if (p >= n) break;
                length = d[p++];
            } else if (length == 0x82) {
                if (p + 1 >= n) break;
                length = std::size_t{d[p]} << 8 | d[p + 1];
                p += 2;
            }
            if (length > n - p) break;
            ++items;
            valueBytes += length;
            p += length;
        }
        benchmark::DoNotOptimize(valueBytes);
    }
    check(state, items, valueBytes);
}
BENCHMARK(BM_MinimalWalk);

void BM_SharedWalk(benchmark::State& state) {
    const Bytes& data = record().bytes;
    std::size_t items = 0, valueBytes = 0;
    for (auto _ : state) {
        items = valueBytes = 0;
        vplatform::ber::Reader reader(data, vplatform::ber::Rules{2, false, 0, 0x00});
        vplatform::ber::Item item;
        while (reader.next(item) == vplatform::ber::Status::Item) {
            ++items;
            valueBytes += item.value.size();
        }
        benchmark::DoNotOptimize(valueBytes);
    }
    check(state, items, valueBytes);
}
BENCHMARK(BM_SharedWalk);

// A flat result keeps one block: its copy of the record with room behind it for an entry per two bytes
// (every item takes at least a tag byte and a length byte), so no item of any record adds a block.
constexpr std::size_t kIndexBlocks = 1;

// Every item of the record indexed at the top level, with its tag and value bytes.
void checkIndex(benchmark::State& state, const vplatform::ber::Index& index) {
    std::size_t items = 0, valueBytes = 0;
    bool same = true;
    for (std::size_t i = 0; i < index.size(); i = index.nextSibling(i)) {
        same =
            same && isField(items, index[i].tag, index.value(i)) && index.tag(i).size() == index[i].tagSize;
        ++items;
        valueBytes += index.value(i).size();
    }
    checkFields(state, same);
    if (index.bytes().size() != record().bytes.size() ||
        !std::equal(index.bytes().begin(), index.bytes().end(), record().bytes.begin()))
        state.SkipWithError("the index does not hold the record's bytes");
    if (index.status() != vplatform::ber::Status::End) state.SkipWithError("the walk did not end cleanly");
    check(state, items, valueBytes);
}

template <typename Parse>
void flatParse(benchmark::State& state, Parse&& parse) {
    vplatform::ber::Index index;
    for (auto _ : state) {
        index = parse();
        benchmark::DoNotOptimize(index);
    }
    checkIndex(state, index);
    vplatform::ber::Index fresh;
    checkAllocations(state, allocationsOf([&] { fresh = parse(); }), kIndexBlocks);
}

void BM_KespaParseToIndex(benchmark::State& state) {
    flatParse(state, [] { return draviton::CH3_TlvCodec::indexTlvData(record().bytes); });
}
BENCHMARK(BM_KespaParseToIndex);

void BM_LumekoParseToIndex(benchmark::State& state) {
    flatParse(state, [] { return draviton::MPITLVParser::indexWithBytes(record().bytes); });
}
BENCHMARK(BM_LumekoParseToIndex);

void BM_DravitonParseToIndex(benchmark::State& state) {
    const draviton::DVTtlv parser;
    flatParse(state, [&] { return parser.indexFromData(record().bytes); });
}
BENCHMARK(BM_DravitonParseToIndex);

// Allocates blocks of `sizes` and frees the previous round's, as a loop that replaces a parsed result
// with the next one does.
void allocationFloor(benchmark::State& state, const std::vector<std::size_t>& sizes) {
    std::vector<void*> previous(sizes.size(), nullptr), current(sizes.size(), nullptr);
    for (auto _ : state) {
        for (std::size_t i = 0; i < sizes.size(); ++i) current[i] = ::operator new(sizes[i]);
        benchmark::DoNotOptimize(current.data());
        for (void* p : previous) ::operator delete(p);
        std::swap(previous, current);
    }
    for (void* p : previous) ::operator delete(p);
    state.counters["allocations"] = static_cast<double>(sizes.size());
    if (sizes.empty()) state.SkipWithError("no sizes were noted");
}

// Kespa: tag text to value text in a dictionary.
void BM_KespaParseToDictionary(benchmark::State& state) {
    const Bytes& data = record().bytes;
    vplatform::Value dict;
    for (auto _ : state) {
        dict = draviton::CH3_TlvCodec::convertTlvDataToDict(data);
        benchmark::DoNotOptimize(dict);
    }
    std::size_t valueBytes = 0;
    // The dictionary, its entry array, and per entry the value's string and the texts' long buffers.
    std::size_t kept = 2;
    for (const auto& [tag, value] : dict.items()) {
        valueBytes += value.get_ref<const std::string&>().size() / 2;
        kept += 1 + heapBlocks(tag) + heapBlocks(value.get_ref<const std::string&>());
    }
    check(state, dict.size(), valueBytes);
    bool same = true;
    for (std::size_t k = 0; k < kItems; ++k) {
        Bytes tag;
        vplatform::ber::appendTag(tag, kFields[k].tag);
        const auto it = dict.find(vplatform::hex::encode(tag));
        same = same && it != dict.end() && it->is_string() &&
               it->get_ref<const std::string&>() == vplatform::hex::encode(record().values[k]);
    }
    checkFields(state, same);
    // Into an empty value: throwing away a full dictionary takes a block of its own.
    vplatform::Value fresh;
    checkAllocations(state,
                     allocationsOf([&] { fresh = draviton::CH3_TlvCodec::convertTlvDataToDict(data); }),
                     kept + kIndexBlocks);
}
BENCHMARK(BM_KespaParseToDictionary);

void BM_KespaAllocationFloor(benchmark::State& state) {
    vplatform::Value dict;
    allocationFloor(state, vbench::allocationSizesOf(
                               [&] { dict = draviton::CH3_TlvCodec::convertTlvDataToDict(record().bytes); }));
}
BENCHMARK(BM_KespaAllocationFloor);

// Lumeko: a tree of nodes.
void BM_LumekoParseToNodes(benchmark::State& state) {
    const Bytes& data = record().bytes;
    draviton::MPITLVArray nodes;
    for (auto _ : state) {
        nodes = draviton::MPITLVParser::decodeWithBytes(data);
        benchmark::DoNotOptimize(nodes.data());
    }
    std::size_t valueBytes = 0;
    std::size_t kept = 1;  // the array, and per node the node and its value bytes
    bool same = true;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const auto& node = nodes[k];
        same = same && isField(k, node->tag().tagID(), node->rawData());
        valueBytes += node->rawData().size();
        kept += 1 + (node->rawData().empty() ? 0 : 1);
    }
    check(state, nodes.size(), valueBytes);
    checkFields(state, same);
    checkAllocations(state, allocationsOf([&] { nodes = draviton::MPITLVParser::decodeWithBytes(data); }),
                     kept + kIndexBlocks);
}
BENCHMARK(BM_LumekoParseToNodes);

void BM_LumekoAllocationFloor(benchmark::State& state) {
    draviton::MPITLVArray nodes;
    allocationFloor(state, vbench::allocationSizesOf(
                               [&] { nodes = draviton::MPITLVParser::decodeWithBytes(record().bytes); }));
}
BENCHMARK(BM_LumekoAllocationFloor);

// Draviton: a list of entries.
void BM_DravitonParseToEntries(benchmark::State& state) {
    const Bytes& data = record().bytes;
    const draviton::DVTtlv parser;
    std::vector<draviton::DVTtlvEntry> entries;
    for (auto _ : state) {
        entries = parser.tlvArrayFromData(data);
        benchmark::DoNotOptimize(entries.data());
    }
    std::size_t valueBytes = 0;
    std::size_t kept = 1;  // the list, and per entry its tag bytes and value bytes
    bool same = true;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const auto& entry = entries[k];
        kept += entry.tag.rawTag().empty() ? 0 : 1;
        const auto* bytes = std::get_if<Bytes>(&entry.value);
        same = same && bytes && isField(k, vplatform::ber::tagNumber(entry.tag.rawTag()), *bytes);
        if (bytes) {
            valueBytes += bytes->size();
            kept += bytes->empty() ? 0 : 1;
        }
    }
    check(state, entries.size(), valueBytes);
    checkFields(state, same);
    checkAllocations(state, allocationsOf([&] { entries = parser.tlvArrayFromData(data); }),
                     kept + kIndexBlocks);
}
BENCHMARK(BM_DravitonParseToEntries);

void BM_DravitonAllocationFloor(benchmark::State& state) {
    const draviton::DVTtlv parser;
    std::vector<draviton::DVTtlvEntry> entries;
    allocationFloor(state,
                    vbench::allocationSizesOf([&] { entries = parser.tlvArrayFromData(record().bytes); }));
}
BENCHMARK(BM_DravitonAllocationFloor);

}  // namespace

VBENCH_MAIN({"BM_SharedWalk", "BM_MinimalWalk", 1.2}, {"BM_KespaParseToIndex", "BM_SharedWalk", 3.0},
            {"BM_LumekoParseToIndex", "BM_SharedWalk", 3.0},
            {"BM_DravitonParseToIndex", "BM_SharedWalk", 3.0})
