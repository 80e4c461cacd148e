/*
 * Holds the shared table of sensitive EMV tags, each row marked masked, and hands it out by
 * reference.
 */
#include "platform/core/ber_tlv.h"

namespace vplatform::ber {
namespace {

// Rows go in numeric order, so 0x99 comes before 0x5F20. TagTable::find searches by halves and
// could miss a row out of place; the static_assert below stops such a build.
constexpr TagDescription kSensitive[] = {
    {0x56, "Track 1 Data", TagKind::Text, true},
    {0x57, "Track 2 Equivalent Data", TagKind::Binary, true},
    {0x5A, "Application Primary Account Number (PAN)", TagKind::Numeric, true},
    {0x99, "Transaction PIN Data", TagKind::Binary, true},
    {0x5F20, "Cardholder Name", TagKind::Text, true},
    {0x5F24, "Application Expiration Date", TagKind::Numeric, true},
    {0x9F0B, "Cardholder Name Extended", TagKind::Text, true},
    {0x9F1F, "Track 1 Discretionary Data", TagKind::Text, true},
    {0x9F20, "Track 2 Discretionary Data", TagKind::Numeric, true},
    {0x9F6B, "Track 2 Data", TagKind::Binary, true},
};
constexpr TagTable kSensitiveTable{kSensitive};
static_assert(kSensitiveTable.isSorted());

}  // namespace

const TagTable& emvSensitiveTags() { return kSensitiveTable; }

}  // namespace vplatform::ber
