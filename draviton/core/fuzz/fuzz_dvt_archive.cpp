// Keyed archives as the app hands them back: any bytes either unarchive to a root object or are refused
// with the archive error, and whatever decodes encodes to a form that decodes to itself again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "draviton/common/dvt_amount.h"
#include "draviton/common/dvt_archive.h"
#include "draviton/common/dvt_card_reader_info.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/core/dvt_transaction_parameters.h"

namespace {

using draviton::archive::kArchiveErrorDomain;
using draviton::archive::kArchiveErrorUnreadable;
using vplatform::Value;

template <class Decode>
void roundTrip(const vplatform::Bytes& data, std::string_view className, Decode decode) {
    namespace archive = draviton::archive;
    std::optional<vplatform::Error> error;
    const auto root = archive::unarchivedObject(data, className, &error);
    if (!root) {
        if (!error || error->domain != kArchiveErrorDomain || error->code != kArchiveErrorUnreadable)
            __builtin_trap();
        return;
    }
    if (error || !root->is_object()) __builtin_trap();
    const Value once = decode(*root);
    const auto again = archive::unarchivedObject(archive::archivedData(className, once), className);
    if (!again || decode(*again) != once) __builtin_trap();
}

bool sameError(const vplatform::Error& a, const vplatform::Error& b) {
    return a.domain == b.domain && a.code == b.code && a.localizedDescription == b.localizedDescription &&
           a.userInfo == b.userInfo;
}

void everyClass(const vplatform::Bytes& bytes) {
    roundTrip(bytes, "DVTAmount", [](const Value& v) { return draviton::DVTAmount::decode(v).encode(); });
    roundTrip(bytes, "DVTTransactionParameters",
              [](const Value& v) { return draviton::DVTTransactionParameters::decode(v)->encode(); });
    roundTrip(bytes, "DVTCredentials",
              [](const Value& v) { return draviton::DVTCredentials::decode(v)->encode(); });
    roundTrip(bytes, "DVTCardReaderInfo",
              [](const Value& v) { return draviton::DVTCardReaderInfo::decode(v)->encode(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace archive = draviton::archive;
    const vplatform::Bytes bytes(data, data + size);
    everyClass(bytes);

    const Value any = Value::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (any.is_discarded()) return 0;
    // The same JSON as the root of a well-formed archive of each class, so that the decoders see it.
    if (any.is_object()) {
        for (const char* className :
             {"DVTAmount", "DVTTransactionParameters", "DVTCredentials", "DVTCardReaderInfo"})
            everyClass(archive::archivedData(className, any));
    }
    // The helpers on whatever JSON the bytes hold, archive or not.
    const Value decoded = archive::decodeValue(any);
    if (archive::decodeValue(archive::encodeValue(decoded)) != decoded) __builtin_trap();
    if (const auto error = archive::decodeError(any)) {
        const auto back = archive::decodeError(archive::encodeError(*error));
        if (!back || !sameError(*back, *error)) __builtin_trap();
    }
    if (const auto when = archive::decodeDate(any)) {
        if (archive::decodeDate(archive::encodeDate(*when)) != when) __builtin_trap();
    }
    return 0;
}
