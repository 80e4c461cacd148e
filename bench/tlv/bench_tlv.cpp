// TLV parses, in one run.
//
// One EMV record (283 bytes, 30 primitive tags, as a card answer holds them): a minimal walker written
// here (tag and length bytes, bounds checks only), the shared walker, each codec's parse into its flat
// result (the record's bytes and an index of its items), and each codec's parse into the dictionary,
// nodes or entries its named API returns (views into one shared copy of the record and its index). Every
// side checks that it read all 30 items and their value bytes, each parse that every item came out with
// its own tag and value, and that it allocates nothing beyond what its result keeps (counted by the
// program's own operator new on one parse after the timed loop). The shared walk may take at most 1.2
// times the minimal one, and each parse into a flat result at most 3 times the shared walk. Each named
// parse has an allocation floor beside it: the heap blocks one parse takes, of the same sizes, allocated
// and the previous set freed as the parse loop replaces its result.
//
// Records of 1 KB and 64 KB of distinct tags (57.8 times the items): every parse, flat or named, may
// take at most 80 times as long on the larger, and at most 1.25 times as long per item. Each named parse may
// take at most 1.5 times the least parse into the same result written here (a minimal list parse, then
// the result made from it the plainest way). Each named parse may take at most 1.5 times the minimal
// list parse (tag, length and a view of the value pushed into a vector) at both sizes; beside them, as
// figures, each parse's result's heap blocks alone against the minimal list parse.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/allocation_count.h"
#include "bench/common/bench_main.h"
#include "draviton/core/dvt_tlv.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_tlv_dictionary.h"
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
// A named result keeps that block and one more: the shared owner, which holds the index.
constexpr std::size_t kSharedRecordBlocks = kIndexBlocks + 1;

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
    draviton::CH3_TlvDictionary dict;
    for (auto _ : state) {
        dict = draviton::CH3_TlvCodec::convertTlvDataToDict(data);
        benchmark::DoNotOptimize(dict);
    }
    std::size_t valueBytes = 0;
    for (const auto& entry : dict.entries()) valueBytes += dict.text(entry).size() / 2;
    check(state, dict.size(), valueBytes);
    bool same = true;
    for (std::size_t k = 0; k < kItems; ++k) {
        Bytes tag;
        vplatform::ber::appendTag(tag, kFields[k].tag);
        same = same && dict.text(vplatform::hex::encode(tag)) == vplatform::hex::encode(record().values[k]);
    }
    checkFields(state, same);
    draviton::CH3_TlvDictionary fresh;
    checkAllocations(state,
                     allocationsOf([&] { fresh = draviton::CH3_TlvCodec::convertTlvDataToDict(data); }),
                     kSharedRecordBlocks);
}
BENCHMARK(BM_KespaParseToDictionary);

void BM_KespaAllocationFloor(benchmark::State& state) {
    draviton::CH3_TlvDictionary dict;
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
        benchmark::DoNotOptimize(nodes);
    }
    std::size_t valueBytes = 0;
    bool same = true;
    std::size_t k = 0;
    for (const draviton::MPITLVObjectPtr node : nodes) {
        same = same && isField(k++, node->tag().tagID(), node->rawData());
        valueBytes += node->rawData().size();
    }
    check(state, nodes.size(), valueBytes);
    checkFields(state, same);
    checkAllocations(state, allocationsOf([&] { nodes = draviton::MPITLVParser::decodeWithBytes(data); }),
                     kSharedRecordBlocks);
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
    draviton::DVTtlvList entries;
    for (auto _ : state) {
        entries = parser.tlvArrayFromData(data);
        benchmark::DoNotOptimize(entries);
    }
    std::size_t valueBytes = 0;
    bool same = true;
    std::size_t k = 0;
    for (const draviton::DVTtlvEntry entry : entries) {
        same = same && !entry.isNested() &&
               isField(k++, vplatform::ber::tagNumber(entry.rawTag()), entry.value());
        valueBytes += entry.value().size();
    }
    check(state, entries.size(), valueBytes);
    checkFields(state, same);
    checkAllocations(state, allocationsOf([&] { entries = parser.tlvArrayFromData(data); }),
                     kSharedRecordBlocks);
}
BENCHMARK(BM_DravitonParseToEntries);

void BM_DravitonAllocationFloor(benchmark::State& state) {
    const draviton::DVTtlv parser;
    draviton::DVTtlvList entries;
    allocationFloor(state,
                    vbench::allocationSizesOf([&] { entries = parser.tlvArrayFromData(record().bytes); }));
}
BENCHMARK(BM_DravitonAllocationFloor);

// ---- Parses that grow with their input ----------------------------------------------------------
//
// Records of 1 KB and 64 KB (64 times the items), every tag distinct: two-byte tags first, then three-
// byte ones, values of one to 32 bytes in a fixed cycle, as card data mixes them. Each parse an app
// calls is timed beside a minimal list parse written here (tag, length and a view of the value pushed
// into a vector, no reserve), and each checks that every item came out with its own tag and value.

struct Sized {
    Bytes bytes;
    std::vector<std::uint64_t> tags;
    std::vector<std::pair<std::size_t, std::size_t>> values;  // offset and length in `bytes`
    std::size_t valueBytes = 0;

    vplatform::ByteView value(std::size_t k) const {
        return {bytes.data() + values[k].first, values[k].second};
    }
};

// The k-th distinct tag: 0x9F01 to 0x9F7F, then 0xDF8100 on (the middle byte's bit 8 carries on).
std::uint64_t distinctTag(std::size_t k) {
    if (k < 0x7F) return 0x9F01 + k;
    k -= 0x7F;
    return 0xDF0000 | (0x81 + k / 0x80) << 8 | (k % 0x80);
}

const Sized& sized(std::size_t size) {
    static std::map<std::size_t, Sized> made;
    auto [it, fresh] = made.try_emplace(size);
    Sized& r = it->second;
    if (!fresh) return r;
    constexpr std::size_t kLengths[] = {1, 2, 3, 4, 6, 8, 2, 32, 5, 1, 3, 7, 16, 2, 4, 10};
    for (std::size_t k = 0;; ++k) {
        const std::uint64_t tag = distinctTag(k);
        const std::size_t length = kLengths[k % std::size(kLengths)];
        const std::size_t itemSize = vplatform::ber::tagSize(tag) + 1 + length;
        if (r.bytes.size() + itemSize > size) break;
        vplatform::ber::appendTag(r.bytes, tag);
        vplatform::ber::appendLength(r.bytes, length);
        r.values.emplace_back(r.bytes.size(), length);
        for (std::size_t b = 0; b < length; ++b) r.bytes.push_back(static_cast<std::uint8_t>(k * 7 + b));
        r.tags.push_back(tag);
        r.valueBytes += length;
    }
    return r;
}

void checkSized(benchmark::State& state, const Sized& r, std::size_t items, bool same) {
    if (items != r.tags.size()) state.SkipWithError("not every item was read");
    if (!same) state.SkipWithError("an item came out with another tag or value");
    state.counters["items"] = static_cast<double>(r.tags.size());
    // Seconds per item: the larger record holds 57.8 times the items of the smaller, not 64.
    state.counters["per_item"] =
        benchmark::Counter(static_cast<double>(r.tags.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.bytes.size()));
}

bool sameBytes(vplatform::ByteView a, vplatform::ByteView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

struct ListItem {
    std::uint64_t tag;
    std::size_t length;
    const std::uint8_t* value;
};

// Short and 0x81/0x82 lengths, tags of any size, bounds checked; stops at the first malformed item.
std::vector<ListItem> minimalListParse(const Bytes& data) {
    std::vector<ListItem> items;
    const std::uint8_t* d = data.data();
    const std::size_t n = data.size();
    std::size_t p = 0;
    while (p < n) {
        std::uint64_t tag = d[p];
        if ((d[p++] & 0x1F) == 0x1F) {
            do {
                if (p >= n) return items;
                tag = tag << 8 | d[p];
            } while (d[p++] & 0x80);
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
        } else if (length > 0x80) {
            break;
        }
        if (length > n - p) break;
        items.push_back({tag, length, d + p});
        p += length;
    }
    return items;
}

void BM_MinimalListParse(benchmark::State& state) {
    const Sized& r = sized(static_cast<std::size_t>(state.range(0)));
    std::vector<ListItem> items;
    for (auto _ : state) {
        items = minimalListParse(r.bytes);
        benchmark::DoNotOptimize(items.data());
    }
    bool same = true;
    for (std::size_t k = 0; k < items.size() && k < r.tags.size(); ++k)
        same = same && items[k].tag == r.tags[k] && sameBytes({items[k].value, items[k].length}, r.value(k));
    checkSized(state, r, items.size(), same);
}
BENCHMARK(BM_MinimalListParse)->Arg(1024)->Arg(65536);

// The least a parse into each named result can do: the minimal list parse, then the record copied and
// each item noted in an index the plainest way (no dialect rules, no nesting), shared and wrapped in the
// result; each check proves it the same result as the SDK's. A named parse may take at most 1.5 times its
// minimal counterpart.
std::size_t tagBytesOf(std::uint64_t tag) { return tag == 0 ? 1 : (std::bit_width(tag) + 7) / 8; }

Bytes tagBytes(std::uint64_t tag) {
    Bytes out(tagBytesOf(tag));
    for (std::size_t i = out.size(); i-- > 0; tag >>= 8) out[i] = static_cast<std::uint8_t>(tag);
    return out;
}

std::size_t lengthFieldOf(std::size_t length) { return length < 0x80 ? 1 : length < 0x100 ? 2 : 3; }

std::shared_ptr<const vplatform::ber::Index> minimalRecord(const Bytes& data) {
    const std::vector<ListItem> items = minimalListParse(data);
    vplatform::ber::Index index(data);
    vplatform::ber::Item item;
    for (const auto& listed : items) {
        item.offset = static_cast<std::size_t>(listed.value - data.data()) - tagBytesOf(listed.tag) -
                      lengthFieldOf(listed.length);
        item.value = vplatform::ByteView(listed.value, listed.length);
        index.add(item, 0, 0);
    }
    return std::make_shared<const vplatform::ber::Index>(std::move(index));
}

draviton::CH3_TlvDictionary minimalDictionary(const Bytes& data) {
    return draviton::CH3_TlvDictionary(minimalRecord(data), draviton::CH3_TlvDictionary::Format::Values);
}

draviton::MPITLVArray minimalNodes(const Bytes& data) {
    return draviton::MPITLVParser::nodesOfIndex(minimalRecord(data));
}

draviton::DVTtlvList minimalEntries(const Bytes& data) {
    return draviton::DVTtlvList::ofRecord(minimalRecord(data));
}

template <typename Result, typename Parse>
void timeParse(benchmark::State& state, Parse&& parse, bool (*same)(const Sized&, const Result&),
               std::size_t (*count)(const Result&)) {
    const Sized& r = sized(static_cast<std::size_t>(state.range(0)));
    Result result;
    for (auto _ : state) {
        result = parse(r.bytes);
        benchmark::DoNotOptimize(result);
    }
    checkSized(state, r, count(result), same(r, result));
}

bool sameDictionary(const Sized& r, const draviton::CH3_TlvDictionary& dict) {
    const auto entries = dict.entries();
    if (entries.size() != r.tags.size()) return false;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::string tag = vplatform::hex::encode(tagBytes(r.tags[k]));
        const std::string value = vplatform::hex::encode(r.value(k));
        if (dict.tagText(entries[k]) != tag || dict.text(entries[k]) != value || dict.text(tag) != value)
            return false;
    }
    return true;
}
std::size_t dictionarySize(const draviton::CH3_TlvDictionary& dict) { return dict.size(); }

bool sameNodes(const Sized& r, const draviton::MPITLVArray& nodes) {
    if (nodes.size() != r.tags.size()) return false;
    std::size_t k = 0;
    for (const draviton::MPITLVObjectPtr node : nodes) {
        if (node->tag().tagID() != r.tags[k] || !sameBytes(node->rawData(), r.value(k)) ||
            node->fullLength() !=
                tagBytesOf(r.tags[k]) + lengthFieldOf(r.values[k].second) + r.values[k].second)
            return false;
        ++k;
    }
    return true;
}
std::size_t nodeCount(const draviton::MPITLVArray& nodes) { return nodes.size(); }

bool sameEntries(const Sized& r, const draviton::DVTtlvList& entries) {
    if (entries.size() != r.tags.size()) return false;
    std::size_t k = 0;
    for (const draviton::DVTtlvEntry entry : entries) {
        if (entry.isNested() || !sameBytes(entry.rawTag(), tagBytes(r.tags[k])) ||
            !sameBytes(entry.value(), r.value(k)))
            return false;
        ++k;
    }
    return true;
}
std::size_t entryCount(const draviton::DVTtlvList& entries) { return entries.size(); }

void BM_MinimalDictionary(benchmark::State& state) {
    timeParse<draviton::CH3_TlvDictionary>(state, minimalDictionary, sameDictionary, dictionarySize);
}
BENCHMARK(BM_MinimalDictionary)->Arg(1024)->Arg(65536);

void BM_MinimalNodes(benchmark::State& state) {
    timeParse<draviton::MPITLVArray>(state, minimalNodes, sameNodes, nodeCount);
}
BENCHMARK(BM_MinimalNodes)->Arg(1024)->Arg(65536);

void BM_MinimalEntries(benchmark::State& state) {
    timeParse<draviton::DVTtlvList>(state, minimalEntries, sameEntries, entryCount);
}
BENCHMARK(BM_MinimalEntries)->Arg(1024)->Arg(65536);

void BM_KespaDictionary(benchmark::State& state) {
    timeParse<draviton::CH3_TlvDictionary>(
        state, [](const Bytes& b) { return draviton::CH3_TlvCodec::convertTlvDataToDict(b); }, sameDictionary,
        dictionarySize);
}
BENCHMARK(BM_KespaDictionary)->Arg(1024)->Arg(65536);

void BM_LumekoNodes(benchmark::State& state) {
    timeParse<draviton::MPITLVArray>(
        state, [](const Bytes& b) { return draviton::MPITLVParser::decodeWithBytes(b); }, sameNodes,
        nodeCount);
}
BENCHMARK(BM_LumekoNodes)->Arg(1024)->Arg(65536);

void BM_DravitonEntries(benchmark::State& state) {
    const draviton::DVTtlv parser;
    timeParse<draviton::DVTtlvList>(
        state, [&](const Bytes& b) { return parser.tlvArrayFromData(b); }, sameEntries, entryCount);
}
BENCHMARK(BM_DravitonEntries)->Arg(1024)->Arg(65536);

// The flat results at both sizes: every item indexed with its own tag and value.
template <typename Parse>
void timeIndex(benchmark::State& state, Parse&& parse) {
    const Sized& r = sized(static_cast<std::size_t>(state.range(0)));
    vplatform::ber::Index index;
    for (auto _ : state) {
        index = parse(r.bytes);
        benchmark::DoNotOptimize(index);
    }
    bool same = index.status() == vplatform::ber::Status::End;
    std::size_t items = 0;
    for (std::size_t i = 0; i < index.size(); i = index.nextSibling(i), ++items)
        same = same && items < r.tags.size() && index.tagNumber(i) == r.tags[items] &&
               sameBytes(index.value(i), r.value(items));
    checkSized(state, r, items, same);
}

void BM_KespaIndex(benchmark::State& state) {
    timeIndex(state, [](const Bytes& b) { return draviton::CH3_TlvCodec::indexTlvData(b); });
}
BENCHMARK(BM_KespaIndex)->Arg(1024)->Arg(65536);

void BM_LumekoIndex(benchmark::State& state) {
    timeIndex(state, [](const Bytes& b) { return draviton::MPITLVParser::indexWithBytes(b); });
}
BENCHMARK(BM_LumekoIndex)->Arg(1024)->Arg(65536);

void BM_DravitonIndex(benchmark::State& state) {
    const draviton::DVTtlv parser;
    timeIndex(state, [&](const Bytes& b) { return parser.indexFromData(b); });
}
BENCHMARK(BM_DravitonIndex)->Arg(1024)->Arg(65536);

// The heap blocks alone that one parse into the result takes, of the same sizes, the previous set
// freed as a loop that replaces its result frees it.
template <typename Parse>
void blocksOf(benchmark::State& state, Parse&& parse) {
    const Sized& r = sized(static_cast<std::size_t>(state.range(0)));
    allocationFloor(state, vbench::allocationSizesOf([&] { parse(r.bytes); }));
    state.counters["items"] = static_cast<double>(r.tags.size());
}

void BM_KespaDictionaryBlocks(benchmark::State& state) {
    blocksOf(state, [](const Bytes& b) {
        benchmark::DoNotOptimize(draviton::CH3_TlvCodec::convertTlvDataToDict(b));
    });
}
BENCHMARK(BM_KespaDictionaryBlocks)->Arg(1024)->Arg(65536);

void BM_LumekoNodesBlocks(benchmark::State& state) {
    blocksOf(state,
             [](const Bytes& b) { benchmark::DoNotOptimize(draviton::MPITLVParser::decodeWithBytes(b)); });
}
BENCHMARK(BM_LumekoNodesBlocks)->Arg(1024)->Arg(65536);

void BM_DravitonEntriesBlocks(benchmark::State& state) {
    const draviton::DVTtlv parser;
    blocksOf(state, [&](const Bytes& b) { benchmark::DoNotOptimize(parser.tlvArrayFromData(b)); });
}
BENCHMARK(BM_DravitonEntriesBlocks)->Arg(1024)->Arg(65536);

}  // namespace

#define SIZES(name, limit) \
    { name "/65536", name "/1024", limit }
#define PER_ITEM(name, limit) \
    { name "/65536", name "/1024", limit, false, "per_item" }
#define BOTH(slower, faster, limit) \
    {slower "/1024", faster "/1024", limit}, { slower "/65536", faster "/65536", limit }

VBENCH_MAIN({"BM_SharedWalk", "BM_MinimalWalk", 1.2}, {"BM_KespaParseToIndex", "BM_SharedWalk", 3.0},
            {"BM_LumekoParseToIndex", "BM_SharedWalk", 3.0},
            {"BM_DravitonParseToIndex", "BM_SharedWalk", 3.0},
            // 64 times the items: at most 80 times the time.
            SIZES("BM_KespaDictionary", 80), SIZES("BM_LumekoNodes", 80), SIZES("BM_DravitonEntries", 80),
            SIZES("BM_KespaIndex", 80), SIZES("BM_LumekoIndex", 80), SIZES("BM_DravitonIndex", 80),
            SIZES("BM_MinimalListParse", 0),
            // The same per item.
            PER_ITEM("BM_KespaDictionary", 1.25), PER_ITEM("BM_LumekoNodes", 1.25),
            PER_ITEM("BM_DravitonEntries", 1.25), PER_ITEM("BM_KespaIndex", 1.25),
            PER_ITEM("BM_LumekoIndex", 1.25), PER_ITEM("BM_DravitonIndex", 1.25),
            // Each named parse against the least parse into its result.
            BOTH("BM_KespaDictionary", "BM_MinimalDictionary", 1.5),
            BOTH("BM_LumekoNodes", "BM_MinimalNodes", 1.5),
            BOTH("BM_DravitonEntries", "BM_MinimalEntries", 1.5),
            // Against the minimal list parse; what each result's heap blocks alone take beside it, as
            // figures.
            BOTH("BM_KespaDictionary", "BM_MinimalListParse", 1.5),
            BOTH("BM_LumekoNodes", "BM_MinimalListParse", 1.5),
            BOTH("BM_DravitonEntries", "BM_MinimalListParse", 1.5),
            BOTH("BM_KespaDictionaryBlocks", "BM_MinimalListParse", 0),
            BOTH("BM_LumekoNodesBlocks", "BM_MinimalListParse", 0),
            BOTH("BM_DravitonEntriesBlocks", "BM_MinimalListParse", 0),
            BOTH("BM_KespaIndex", "BM_MinimalListParse", 0), BOTH("BM_LumekoIndex", "BM_MinimalListParse", 0),
            BOTH("BM_DravitonIndex", "BM_MinimalListParse", 0))
