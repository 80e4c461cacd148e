#include "platform/core/ber_tlv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/core/ber_tlv_index.h"
#include "platform/core/hex.h"

// Counts allocations on this thread's watch, so a test can show that walking allocates nothing.
namespace {
std::atomic<long> gAllocations{0};
}  // namespace

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vplatform::ber {
namespace {

Bytes h(std::string_view text) {
    return *hex::decode(text, {hex::OddLength::Reject, hex::BadPair::Reject, true});
}
std::string x(ByteView bytes) { return hex::encode(bytes); }

const char* name(Status s) {
    switch (s) {
        case Status::Item:
            return "Item";
        case Status::End:
            return "End";
        case Status::EndTag:
            return "EndTag";
        case Status::TagCut:
            return "TagCut";
        case Status::TagTooLong:
            return "TagTooLong";
        case Status::LengthCut:
            return "LengthCut";
        case Status::LengthForm:
            return "LengthForm";
        case Status::ValueCut:
            return "ValueCut";
    }
    return "?";
}

// The walk as text: "TAG=VALUE" per item, then the closing status with the fields it holds.
std::string walk(const Bytes& data, Rules rules) {
    Reader reader(data, rules);
    Item item;
    std::string out;
    for (;;) {
        const Status s = reader.next(item);
        if (s == Status::Item) {
            out += x(item.tag) + "=" + x(item.value) + " ";
            continue;
        }
        out += name(s);
        if (s != Status::End) out += "(" + x(item.tag) + "|" + x(item.value) + ")";
        // Whatever ended the walk, it stays ended.
        Item again;
        EXPECT_EQ(reader.next(again), Status::End);
        return out;
    }
}

constexpr Rules kAny{};
constexpr Rules kTwoLengthBytes{2, false, 0, 0x00};
constexpr Rules kLoose{8, true, 8, 0x0F};
constexpr Rules kTwoTagBytes{4, false, 2, -1};

TEST(BerTlvReader, NamesEveryWayTheInputEnds) {
    const struct {
        const char* name;
        const char* data;
        Rules rules;
        const char* expected;
    } cases[] = {
        {"empty", "", kAny, "End"},
        {"one item", "9F02 06 000000001000", kAny, "9F02=000000001000 End"},
        {"three-byte tag", "DFAE22 01 AA", kAny, "DFAE22=AA End"},
        {"three-byte tag, value cut", "DFAE22 05 AA", kAny, "ValueCut(DFAE22|AA)"},
        {"three-byte tag, no length byte", "5A 01 11 DFAE22", kAny, "5A=11 LengthCut(DFAE22|)"},
        {"three-byte tag, long length", "DFAE22 81 01 AA", kAny, "DFAE22=AA End"},
        {"three-byte tag over two allowed", "DFAE22 01 AA", kTwoTagBytes, "TagTooLong(DFAE22|)"},
        {"four-byte tag", "DF818203 01 AA", kAny, "DF818203=AA End"},
        {"zero length", "DF45 00 5A 01 11", kAny, "DF45= 5A=11 End"},
        {"constructed is one item", "E1 05 5A 01 12 95 00", kAny, "E1=5A01129500 End"},
        {"tag cut", "5A 01 11 9F", kAny, "5A=11 TagCut(9F|)"},
        {"tag cut inside", "DF 83", kAny, "TagCut(DF83|)"},
        {"no length byte", "5A 01 11 9F02", kAny, "5A=11 LengthCut(9F02|)"},
        {"long form cut", "5A 82 01", kAny, "LengthCut(5A|)"},
        {"value cut", "9F02 06 0000", kAny, "ValueCut(9F02|0000)"},
        {"0x80 refused", "5A 80", kAny, "LengthForm(5A|)"},
        {"0x80 as zero", "5A 80 95 01 01", kLoose, "5A= 95=01 End"},
        {"five length bytes refused", "5A 85 0000000001 11", kAny, "LengthForm(5A|)"},
        {"three length bytes over two", "5A 83 000001 11", kTwoLengthBytes, "LengthForm(5A|)"},
        {"end tag", "5A 01 11 0F 5A 01 22", kLoose, "5A=11 EndTag(0F|)"},
        {"zero tag as end", "9F02 01 10 00 00", kTwoLengthBytes, "9F02=10 EndTag(00|)"},
        {"end tag before a cut length", "00", kTwoLengthBytes, "EndTag(00|)"},
        {"zero byte is a tag by default", "00 01 AB", kAny, "00=AB End"},
        {"tag too long", "DF 81 82 83 84 85 86 87 08 00", kLoose, "TagTooLong(DF8182838485868708|)"},
        {"eight tag bytes allowed", "DF 81 82 83 84 85 86 07 00", kLoose, "DF81828384858607= End"},
        {"non-minimal length", "5A 81 02 1122", kAny, "5A=1122 End"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(h(c.data), c.rules), c.expected);
    }
}

// The length forms at each boundary: shortest field written, read back by the walker, and refused by
// a dialect that takes fewer length bytes.
TEST(BerTlvLength, FormsAtEveryBoundary) {
    const struct {
        std::size_t length;
        const char* field;
    } cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "8180"},
        {255, "81FF"},
        {256, "820100"},
        {65535, "82FFFF"},
        {65536, "83010000"},
        {0xFFFFFF, "83FFFFFF"},
        {0x1000000, "8401000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes field;
        appendLength(field, c.length);
        EXPECT_EQ(x(field), c.field);
        EXPECT_EQ(lengthFieldSize(c.length), field.size());
        if (c.length > 70000) continue;  // the values below are built in memory

        Bytes data{0x5A};
        data.insert(data.end(), field.begin(), field.end());
        data.resize(data.size() + c.length, 0x33);
        Reader reader(data);
        Item item;
        ASSERT_EQ(reader.next(item), Status::Item);
        EXPECT_EQ(item.length, c.length);
        EXPECT_EQ(item.value.size(), c.length);
        EXPECT_EQ(item.header, 1 + field.size());
        EXPECT_EQ(item.whole.size(), data.size());
        EXPECT_EQ(reader.next(item), Status::End);

        Reader narrow(data, kTwoLengthBytes);
        EXPECT_EQ(narrow.next(item), field.size() > 3 ? Status::LengthForm : Status::Item);

        // One value byte short is cut, never read past.
        if (c.length == 0) continue;
        data.pop_back();
        Reader shortReader(data);
        EXPECT_EQ(shortReader.next(item), Status::ValueCut);
        EXPECT_EQ(item.length, c.length);
        EXPECT_EQ(item.value.size(), c.length - 1);
    }
}

TEST(BerTlvLength, AbsurdLongFormsSaturateInsteadOfWrapping) {
    // Nine length bytes whose low 64 bits would read as 5: a wrapping reader would take the 5 bytes.
    const Bytes data = h("5A 89 01 0000000000000005 1122334455");
    Reader reader(data, Rules{127, true, 0, -1});
    Item item;
    EXPECT_EQ(reader.next(item), Status::ValueCut);
    EXPECT_GT(item.length, data.size());
}

TEST(BerTlvWriter, TagsAreWrittenWithoutLeadingZeroBytes) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0x5A, "5A"},
        {0x9F02, "9F02"},
        {0xDFAE22, "DFAE22"},
        {0, "00"},
        {0xDF81828384858607, "DF81828384858607"},
    };
    for (const auto& [tag, text] : cases) {
        SCOPED_TRACE(text);
        Bytes out;
        appendTag(out, tag);
        EXPECT_EQ(x(out), text);
        EXPECT_EQ(tagSize(tag), out.size());
        EXPECT_EQ(tagNumber(out), tag);
    }
}

TEST(BerTlvReader, TagListsStopAtTheirEnd) {
    const Bytes data = h("9F02 95 DF8315 00 5A");
    Reader reader(data, kTwoLengthBytes);
    ByteView tag;
    std::string tags;
    Status s;
    while ((s = reader.nextTag(tag)) == Status::Item) tags += x(tag) + " ";
    EXPECT_EQ(tags, "9F02 95 DF8315 ");
    EXPECT_EQ(s, Status::EndTag);
}

TEST(BerTlvReader, WalkingAllocatesNothing) {
    Bytes data;
    for (int i = 0; i < 2000; ++i) {
        const Bytes item = h("9F02 06 000000001000 DFAE22 81 80");
        data.insert(data.end(), item.begin(), item.end());
        data.resize(data.size() + 128, 0x44);
    }
    const long before = gAllocations.load();
    Reader reader(data);
    Item item;
    std::size_t items = 0;
    std::size_t valueBytes = 0;
    while (reader.next(item) == Status::Item) {
        ++items;
        valueBytes += item.value.size();
    }
    const long during = gAllocations.load() - before;
    EXPECT_EQ(during, 0);
    EXPECT_EQ(items, 4000u);
    EXPECT_EQ(valueBytes, 2000u * (6 + 128));
}

TEST(BerTagTable, SensitiveEmvTagsAreMaskedAndNamed) {
    const TagTable& table = emvSensitiveTags();
    EXPECT_TRUE(table.isSorted());
    // Card number, track data, PIN block, name and expiry: the tags a log must never show.
    for (const std::uint64_t tag :
         {0x56u, 0x57u, 0x5Au, 0x5F20u, 0x5F24u, 0x99u, 0x9F0Bu, 0x9F1Fu, 0x9F20u, 0x9F6Bu}) {
        SCOPED_TRACE(tag);
        EXPECT_TRUE(table.isMasked(tag));
        EXPECT_STRNE(table.name(tag, "?"), "?");
    }
    for (const std::uint64_t tag : {0x9F02u, 0x5F2Au, 0x95u, 0u}) {
        SCOPED_TRACE(tag);
        EXPECT_FALSE(table.isMasked(tag));
        EXPECT_EQ(table.find(tag), nullptr);
        EXPECT_STREQ(table.name(tag, "UNKNOWN"), "UNKNOWN");
    }
}

// An index filled by a plain one-level walk, as the flat front ends fill theirs.
Index indexOneLevel(const Bytes& data) {
    Index index(data);
    Reader reader(index.bytes(), Rules{});
    Item item;
    Status status;
    while ((status = reader.next(item)) == Status::Item) index.add(item, 0, 0);
    index.setStatus(status);
    return index;
}

TEST(BerTlvIndex, ReservesOnceAndGivesViewsIntoItsOwnCopy) {
    // Two-byte items are the most a record can hold: the reserve covers them without growing.
    Bytes data;
    for (int i = 0; i < 200; ++i) data.insert(data.end(), {0x9C, 0x00});
    const long atStart = gAllocations.load();
    Index index(data);
    EXPECT_EQ(gAllocations.load() - atStart, 1);  // the copy and the room for entries are one block
    Reader reader(index.bytes(), Rules{});
    Item item;
    const long before = gAllocations.load();
    while (reader.next(item) == Status::Item) index.add(item, 0, 0);
    EXPECT_EQ(gAllocations.load() - before, 0);
    EXPECT_EQ(index.size(), 200u);

    Bytes record = h("9F02 06 000000001000 DF818181818181818101 81 02 ABCD 5A 00");
    const Index flat = indexOneLevel(record);
    record.assign(record.size(), 0);  // the index keeps its own copy
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(flat.status(), Status::End);
    EXPECT_EQ(x(flat.tag(0)), "9F02");
    EXPECT_EQ(flat.valueHex(0), "000000001000");
    EXPECT_EQ(x(flat.whole(0)), "9F0206000000001000");
    EXPECT_EQ(flat.header(1), 12u);
    EXPECT_EQ(flat.tagHex(1), "DF818181818181818101");
    EXPECT_EQ(flat.valueHex(1), "ABCD");
    EXPECT_EQ(x(flat.whole(2)), "5A00");
    EXPECT_TRUE(flat.value(2).empty());
}

// Entries of one index as text, to compare two indexes over different copies of the same record.
std::vector<std::string> indexRows(const Index& index) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < index.size(); ++i)
        rows.push_back(index.tagHex(i) + ":" + index.valueHex(i) + "@" + std::to_string(index[i].offset) +
                       "/" + std::to_string(index[i].end) + "/" + std::to_string(index[i].depth));
    return rows;
}

TEST(BerTlvIndex, OutgrowsItsRoomWithoutMovingTheBytesAndCopiesDeeply) {
    // More items than the index reserves room for up front: the entries move, the bytes under the
    // running walk must not.
    Bytes data;
    for (int i = 0; i < 1500; ++i) data.insert(data.end(), {0x9F, 0x1A, 0x01, static_cast<std::uint8_t>(i)});
    Index index(data);
    const std::uint8_t* const bytesAt = index.bytes().data();
    Reader reader(index.bytes(), Rules{});
    Item item;
    Status status;
    while ((status = reader.next(item)) == Status::Item) index.add(item, 0, 1);
    index.setStatus(status);
    ASSERT_EQ(index.size(), 1500u);
    EXPECT_EQ(index.bytes().data(), bytesAt);
    for (const std::size_t i : {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, std::size_t{1499}}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(index[i].tag, 0x9F1Au);
        EXPECT_EQ(index[i].offset, 4 * i);
        EXPECT_EQ(index[i].end, i + 1);
        EXPECT_EQ(index.valueHex(i), x(Bytes{static_cast<std::uint8_t>(i)}));
    }

    // A copy has bytes and entries of its own: filling it further leaves the original as it was.
    Index copy = index;
    const auto rows = indexRows(index);
    EXPECT_NE(copy.bytes().data(), index.bytes().data());
    EXPECT_EQ(indexRows(copy), rows);
    Reader again(copy.bytes().first(8), Rules{});
    while (again.next(item) == Status::Item) copy.add(item, 0, 2);
    EXPECT_EQ(copy.size(), 1502u);
    EXPECT_EQ(copy.tagHex(1501), "9F1A");
    EXPECT_EQ(indexRows(index), rows);

    // Assigned over a filled index, and moved: the entries and their views go along.
    Index small = indexOneLevel(h("5A0111"));
    small = index;
    EXPECT_EQ(indexRows(small), rows);
    const Index moved = std::move(small);
    EXPECT_EQ(indexRows(moved), rows);
    EXPECT_EQ(moved.status(), Status::End);
    copy = moved;
    EXPECT_EQ(indexRows(copy), rows);
}

TEST(BerTlvIndex, TagNumbersOfEveryTagSizeUpToTheRecordsEnd) {
    // Tags of one to ten bytes and far longer ones, each in the middle of a record and as its last item,
    // where the bytes after the tag are the record's end. The tag and the length field are read back
    // from the record: each length form too.
    const std::size_t sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 254, 255, 256, 300};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Bytes tag{static_cast<std::uint8_t>(size == 1 ? 0x5A : 0xFF)};
        for (std::size_t k = 1; k < size; ++k)
            tag.push_back(static_cast<std::uint8_t>(k + 1 < size ? 0x80 | k : k & 0x7F));
        Bytes record = tag;
        record.insert(record.end(), {0x82, 0x00, 0x01, 0xAA});
        record.insert(record.end(), tag.begin(), tag.end());
        record.push_back(0x00);
        const Index index = indexOneLevel(record);
        ASSERT_EQ(index.size(), 2u);
        EXPECT_EQ(index.status(), Status::End);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(index[i].tag, tagNumber(tag));
            EXPECT_EQ(index[i].tagSize, size);
            EXPECT_EQ(index.tag(i).size(), size);
        }
        EXPECT_EQ(index.header(0), size + 3);
        EXPECT_EQ(index[0].valueOffset, size + 3);
        EXPECT_EQ(x(index.value(0)), "AA");
        EXPECT_EQ(index.whole(0).size(), size + 4);
        EXPECT_EQ(index[1].offset, size + 4);
        EXPECT_EQ(index.header(1), size + 1);
        EXPECT_TRUE(index.value(1).empty());
        EXPECT_EQ(index.whole(1).size(), size + 1);
        EXPECT_EQ(index.find(tag), 0u);
        EXPECT_EQ(index.findLast(tagNumber(tag)), size <= 8 ? 1u : Index::npos);
    }
}

TEST(BerTlvIndex, HeadersOfEveryLengthForm) {
    struct Case {
        std::string record;
        Rules rules;
        std::size_t header;
        std::string value;
    };
    const Case cases[] = {
        {"5A 02 1122", Rules{}, 2, "1122"},
        {"5A 81 02 1122", Rules{}, 3, "1122"},
        {"9F02 82 0002 1122", Rules{}, 5, "1122"},
        {"9F02 83 000002 1122", Rules{}, 6, "1122"},
        {"DF8101 84 00000002 1122", Rules{}, 8, "1122"},
        {"5A 88 0000000000000002 1122", Rules{8, false, 0, -1}, 10, "1122"},
        {"5A 80", Rules{4, true, 0, -1}, 2, ""},  // 80 read as a long form without length bytes
        {"5A 81 80" + std::string(256, 'C'), Rules{}, 3, std::string(256, 'C')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.substr(0, 24));
        const Bytes record = h(c.record);
        Index index(record);
        Reader reader(index.bytes(), c.rules);
        Item item;
        ASSERT_EQ(reader.next(item), Status::Item);
        index.add(item, 0, 0);
        EXPECT_EQ(index.header(0), item.header);
        EXPECT_EQ(index.header(0), c.header);
        EXPECT_EQ(index[0].valueOffset, item.header);
        EXPECT_EQ(index.value(0).size(), item.value.size());
        EXPECT_EQ(index.whole(0).size(), record.size());
        EXPECT_EQ(x(index.value(0)), c.value);
    }
}

TEST(BerTlvIndex, LookupsByNumberAndByBytes) {
    const Index index = indexOneLevel(h("5A0111 9F0201AA 5A0122 DF818181818181818101 01 33 5A0133"));
    ASSERT_EQ(index.size(), 5u);
    struct Case {
        std::uint64_t tag;
        std::size_t from, to;
        std::size_t first, last;
    };
    constexpr std::size_t npos = Index::npos;
    const Case cases[] = {
        {0x5A, 0, npos, 0, 4},
        {0x5A, 1, npos, 2, 4},
        {0x5A, 1, 4, 2, 2},
        {0x5A, 3, 4, npos, npos},
        {0x9F02, 0, npos, 1, 1},
        {0x9F03, 0, npos, npos, npos},
        {0x5A, 0, 99, 0, 4},
        // A tag of ten bytes has no number of its own: its wrapped number finds nothing.
        {tagNumber(index.tag(3)), 0, npos, npos, npos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tag) + " in " + std::to_string(c.from) + ".." + std::to_string(c.to));
        EXPECT_EQ(index.find(c.tag, c.from, c.to), c.first);
        EXPECT_EQ(index.findLast(c.tag, c.from, c.to), c.last);
    }
    EXPECT_EQ(index.find(h("DF818181818181818101")), 3u);
    EXPECT_EQ(index.find(h("5A"), 1), 2u);
    EXPECT_EQ(index.find(h("DF8181")), npos);
}

}  // namespace
}  // namespace vplatform::ber
