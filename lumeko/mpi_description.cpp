/*
 * Answers two separate questions about a TLV tag number: whether the SDK lists it, and how it is
 * named and masked in dumps. The first goes through a sorted copy of kKnownTags and ends up in an
 * MPIDescription; the second goes straight to kTagTable and needs no object. The two tables do not
 * consult each other, so a tag can stand in one and not the other: 0x56 has a masking row but is
 * not listed, so its MPIDescription carries the 0xFFFFFFFF mark while tagTable() still masks it.
 */
#include "lumeko/mpi_description.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "lumeko/mpi_binary_util.h"
#include "platform/core/ber_tlv.h"

namespace draviton {
namespace {

// Known tags, in list order; the entry 0xFFFFFFFF marks a tag outside the list.
constexpr std::uint64_t kKnownTags[] = {
    0xFFFFFFFF, 0xDFA101, 0xDFA102, 0xDFAE06, 0xDFAE07, 0x63,     0x9A,     0x9F21,   0x80,     0xDFA20A,
    0x9F41,     0x71,     0x72,     0x91,     0x48,     0x4F,     0x50,     0x57,     0x5A,     0x5F20,
    0x5F2D,     0x5F24,   0x5F25,   0x5F28,   0x5F2A,   0x5F30,   0x5F34,   0x5F36,   0x61,     0x6F,
    0x70,       0x77,     0x81,     0x82,     0x84,     0x86,     0x87,     0x88,     0x8A,     0x8C,
    0x8D,       0x8E,     0x8F,     0x90,     0x92,     0x93,     0x94,     0x95,     0x97,     0x9B,
    0x9C,       0x9C00,   0x9C01,   0x9C09,   0x9F01,   0x9F02,   0x9F03,   0x9F04,   0x9F05,   0x9F06,
    0x9F07,     0x9F08,   0x9F09,   0x9F0B,   0x9F0D,   0x9F0E,   0x9F0F,   0x9F10,   0x9F11,   0x9F12,
    0x9F13,     0x9F14,   0x9F17,   0x9F18,   0x9F1A,   0x9F1B,   0x9F1C,   0x9F1E,   0x9F1F,   0x9F20,
    0x9F23,     0x9F26,   0x9F27,   0x9F2D,   0x9F2E,   0x9F2F,   0x9F32,   0x9F33,   0x9F34,   0x9F35,
    0x9F36,     0x9F37,   0x9F38,   0x9F3B,   0x9F40,   0x9F42,   0x9F43,   0x9F44,   0x9F46,   0x9F47,
    0x9F48,     0x9F49,   0x9F4A,   0x9F4B,   0x9F4C,   0x9F5B,   0xA5,     0xBF0C,   0xC0,     0xC2,
    0xC3,       0xC4,     0xC5,     0xDF0D,   0xDF28,   0xDF7F,   0xE0,     0xE1,     0xE2,     0xE3,
    0xE4,       0xE5,     0xE6,     0xED,     0xEF,     0xFF0D,   0xFF0E,   0xFF0F,   0xDFA201, 0xDFA202,
    0xDFA203,   0xDFA204, 0xDFA205, 0xDFA206, 0xDFA207, 0xDFA208, 0xDFA209, 0xDFA301, 0xDFA302, 0xDFA303,
    0xDFA304,   0xDFAB01, 0xDFAE01, 0xDFAE02, 0xDFAE03, 0xDFAE04, 0xDFAE05, 0xDFAE22, 0xDFAE57, 0xDFAE5A,
    0xDFDF00,   0xDFDF01, 0xDFDF02, 0xDFDF03, 0xDFDF04, 0xDFDF05, 0xDFDF06, 0xDFDF09, 0xDFDF10, 0xDFDF11,
    0xDFDF12,   0xDFDF13, 0xDFDF16, 0xDFDF17, 0xE001,   0x9F53,   0xDF8104, 0xDF8105, 0xEE,     0xDFA401,
    0xDF30,     0x9F6E,   0x9F66,   0x9F39,   0x9F7E,
};

// Every tag the SDK names, and the card-data tags whose values never reach a log (a masked tag
// without a name of its own is named "UNKNOWN", like any tag outside the names list). Sorted by tag.
using K = vplatform::ber::TagKind;
// A row gives the tag number, the display name or nullptr, the kind of value and whether the value
// is masked. A new tag needs an entry in kKnownTags as well: with a row alone its MPIDescription
// holds the 0xFFFFFFFF mark, and the dumps in mpi_tlv.cpp, which look the name up by that mark,
// print UNKNOWN. The masked flag belongs on the tag that holds the data itself, not on a template
// around it, because a decoded template prints its members and each member is judged by its own
// row.
constexpr vplatform::ber::TagDescription kTagRows[] = {
    {0x48, "Card_Status", K::Binary, false},
    {0x4F, "AID", K::Binary, false},
    {0x50, "Application_Label", K::Text, false},
    {0x56, nullptr, K::Text, true},
    {0x57, "Track_2_Equivalent_Data", K::Binary, true},
    {0x5A, "Application_Primary_Account_Number_PAN", K::Numeric, true},
    {0x61, "Application_Template", K::Template, false},
    {0x63, "ICC_Answer_To_Reset", K::Binary, false},
    {0x6F, "FCI_Template", K::Template, false},
    {0x70, "Read_Record_response", K::Template, false},
    {0x71, "Issuer_Script_Template_1_71", K::Template, false},
    {0x72, "Issuer_Script_Template_1_72", K::Template, false},
    {0x77, "Response_Message_Template_Format_2", K::Template, false},
    {0x80, "File_Size", K::Binary, false},
    {0x81, "Amount_Authorised_Binary", K::Binary, false},
    {0x82, "Application_Interchange_Profile", K::Binary, false},
    {0x84, "DF_Name", K::Binary, false},
    {0x86, "Issuer_Script_Command", K::Binary, false},
    {0x87, "Application_Priority_Indicator", K::Binary, false},
    {0x88, "SFI", K::Binary, false},
    {0x8A, "Authorisation_Response_Code", K::Binary, false},
    {0x8C, "Card_Risk_Management_Data_Object_List_1_CDOL1", K::Binary, false},
    {0x8D, "Card_Risk_Management_Data_Object_List_2_CDOL2", K::Binary, false},
    {0x8E, "Cardholder_Verification_Method_CVM_List", K::Binary, false},
    {0x8F, "Certification_Authority_Public_Key_Index", K::Binary, false},
    {0x90, "Issuer_Public_Key_Certificate", K::Binary, false},
    {0x91, "Issuer_Authentication_Data", K::Binary, false},
    {0x92, "Issuer_Public_Key_Remainder", K::Binary, false},
    {0x93, "Signed_Static_Application_Data", K::Binary, false},
    {0x94, "Application_File_Locator_AFL", K::Binary, false},
    {0x95, "Terminal_Verification_Results", K::Binary, false},
    {0x97, "Transaction_Certificate_Data_Object_List_TDOL", K::Binary, false},
    {0x99, nullptr, K::Binary, true},
    {0x9A, "Date", K::Numeric, false},
    {0x9B, "Transaction_Status_Information", K::Binary, false},
    {0x9C, "Transaction_Type", K::Numeric, false},
    {0xA5, "FCI_Proprietary_Template", K::Template, false},
    {0xC0, "Decision", K::Binary, false},
    {0xC2, "Acquirer_Index", K::Binary, false},
    {0xC3, "Status_Code", K::Binary, false},
    {0xC4, "Status_Text", K::Text, false},
    {0xC5, "PIN_Retry_Counter", K::Binary, false},
    {0xE0, "Command_Data", K::Template, false},
    {0xE1, "Response_Data", K::Template, false},
    {0xE2, "Decision_Required", K::Template, false},
    {0xE3, "Transaction_Approved", K::Template, false},
    {0xE4, "Online_Authorisation_Required", K::Template, false},
    {0xE5, "Transaction_Declined", K::Template, false},
    {0xE6, "Terminal_Status_Changed", K::Template, false},
    {0xED, "Configuration_Information", K::Template, false},
    {0xEE, "Encrypted_Data", K::Template, false},
    {0xEF, "Software_Information", K::Template, false},
    {0x5F20, "Cardholder_Name", K::Text, true},
    {0x5F24, "Application_Expiration_Date", K::Numeric, true},
    {0x5F25, "Application_Effective_Date", K::Numeric, false},
    {0x5F28, "Issuer_Country_Code", K::Numeric, false},
    {0x5F2A, "Transaction_Currency_Code", K::Numeric, false},
    {0x5F2D, "Language_Preference", K::Text, false},
    {0x5F30, "Service_Code", K::Numeric, false},
    {0x5F34, "Application_Primary_Account_Number_PAN_Sequence_Number", K::Numeric, false},
    {0x5F36, "Transaction_Currency_Exponent", K::Numeric, false},
    {0x9C00, "Transaction_Information_Status_sale", K::Binary, false},
    {0x9C01, "Transaction_Information_Status_cash", K::Binary, false},
    {0x9C09, "Transaction_Information_Status_cashback", K::Binary, false},
    {0x9F01, "Acquirer_Identifier", K::Binary, false},
    {0x9F02, "Amount_Authorised_Numeric", K::Numeric, false},
    {0x9F03, "Amount_Other_Numeric", K::Numeric, false},
    {0x9F04, "Amount_Other_Binary", K::Binary, false},
    {0x9F05, "Application_Discretionary_Data", K::Binary, false},
    {0x9F06, "Application_Identifier_AID_terminal", K::Binary, false},
    {0x9F07, "Application_Usage_Control", K::Binary, false},
    {0x9F08, "ICC_Application_Version_Number", K::Binary, false},
    {0x9F09, "Term_Application_Version_Number", K::Binary, false},
    {0x9F0B, "Cardholder_Name_Extended", K::Text, true},
    {0x9F0D, "Issuer_Action_Code_Default", K::Binary, false},
    {0x9F0E, "Issuer_Action_Code_Denial", K::Binary, false},
    {0x9F0F, "Issuer_Action_Code_Online", K::Binary, false},
    {0x9F10, "Issuer_Application_Data", K::Binary, false},
    {0x9F11, "Issuer_Code_Table_Index", K::Binary, false},
    {0x9F12, "Application_Preferred_Name", K::Text, false},
    {0x9F13, "Last_Online_Application_Transaction_Counter_ATC_Register", K::Binary, false},
    {0x9F14, "Lower_Consecutive_Offline_Limit", K::Binary, false},
    {0x9F17, "Personal_Identification_Number_PIN_Try_Counter", K::Binary, false},
    {0x9F1A, "Terminal_Country_Code", K::Numeric, false},
    {0x9F1B, "Terminal_Floor_Limit", K::Binary, false},
    {0x9F1C, "Terminal_ID", K::Binary, false},
    {0x9F1E, "Interface_Device_Serial_Number", K::Binary, false},
    {0x9F1F, "Track_1_Discretionary_Data", K::Text, true},
    {0x9F20, "Track_2_Discretionary_Data", K::Binary, true},
    {0x9F21, "Time", K::Numeric, false},
    {0x9F23, "Upper_Consecutive_Offline_Limit", K::Binary, false},
    {0x9F26, "Application_Cryptogram", K::Binary, false},
    {0x9F27, "Cryptogram_Information_Data", K::Binary, false},
    {0x9F2D, "ICC_PIN_Encipherment_Public_Key_Certificate", K::Binary, false},
    {0x9F2E, "ICC_PIN_Encipherment_Public_Key_Exponent", K::Binary, false},
    {0x9F2F, "ICC_PIN_Encipherment_Public_Key_Remainder", K::Binary, false},
    {0x9F32, "Issuer_Public_Key_Exponent", K::Binary, false},
    {0x9F33, "Terminal_Capabilities", K::Binary, false},
    {0x9F34, "Cardholder_Verification_Method_CVM_Results", K::Binary, false},
    {0x9F35, "Terminal_Type", K::Binary, false},
    {0x9F36, "Application_Transaction_Counter_ATC", K::Binary, false},
    {0x9F37, "Unpredictable_Number", K::Binary, false},
    {0x9F38, "Processing_Options_Data_Object_List_PDOL", K::Binary, false},
    {0x9F39, "POS_Entry_Mode", K::Binary, false},
    {0x9F3B, "Application_Reference_Currency", K::Binary, false},
    {0x9F40, "Terminal_Capabilities_Add", K::Binary, false},
    {0x9F41, "Transaction_Sequence_Counter", K::Numeric, false},
    {0x9F42, "Application_Currency_Code", K::Numeric, false},
    {0x9F43, "Application_Reference_Currency_Exponent", K::Binary, false},
    {0x9F44, "Application_Currency_Exponent", K::Binary, false},
    {0x9F46, "ICC_Public_Key_Certificate", K::Binary, false},
    {0x9F47, "ICC_Public_Key_Exponent", K::Binary, false},
    {0x9F48, "ICC_Public_Key_Remainder", K::Binary, false},
    {0x9F49, "Dynamic_Data_Authentication_Data_Object_List_DDOL", K::Binary, false},
    {0x9F4A, "Static_Data_Authentication_Tag_List", K::Binary, false},
    {0x9F4B, "Signed_Dynamic_Application_Data", K::Binary, false},
    {0x9F4C, "ICC_Dynamic_Number", K::Binary, false},
    {0x9F53, "Transaction_Category_Code", K::Binary, false},
    {0x9F5B, "Issuer_Script_Results", K::Binary, false},
    {0x9F66, "Terminal_Transaction_Qualifier", K::Binary, false},
    {0x9F6B, nullptr, K::Binary, true},
    {0x9F6E, "Form_Factor_Indicator", K::Binary, false},
    {0x9F7E, "Mobile_Support_Indicator", K::Binary, false},
    {0xBF0C, "File_Control_Information_FCI_Issuer_Discretionary_Data", K::Template, false},
    {0xDF0D, "Identifier", K::Binary, false},
    {0xDF28, "Cardholder_Verification_Status", K::Binary, false},
    {0xDF30, "Contactless_Kernel_And_Mode", K::Binary, false},
    {0xDF7F, "Version", K::Binary, false},
    {0xE001, "Partial_AID_Selection_Allowed", K::Template, false},
    {0xFF0D, "Terminal_Action_Code_DEFAULT", K::Template, false},
    {0xFF0E, "Terminal_Action_Code_OFFLINE", K::Template, false},
    {0xFF0F, "Terminal_Action_Code_ONLINE", K::Template, false},
    {0xDF8104, "Balance_Before_Generate_AC", K::Binary, false},
    {0xDF8105, "Balance_After_Generate_AC", K::Binary, false},
    {0xDFA101, "Pin_Digit_Status", K::Binary, false},
    {0xDFA102, "Pin_ENtry_Status", K::Binary, false},
    {0xDFA201, "PIN_Digit_Status", K::Binary, false},
    {0xDFA202, "PIN_Entry_Status", K::Binary, false},
    {0xDFA203, "Configure_TRM_Stage", K::Binary, false},
    {0xDFA204, "Configure_Application_Selection", K::Binary, false},
    {0xDFA205, "Keyboard_Data", K::Binary, false},
    {0xDFA206, "Secure_Prompt", K::Binary, false},
    {0xDFA207, "Number_Format", K::Binary, false},
    {0xDFA208, "Numeric_Data", K::Binary, false},
    {0xDFA209, "Battery_Data", K::Binary, false},
    {0xDFA20A, "Battery_Percentage", K::Binary, false},
    {0xDFA301, "Stream_Offset", K::Binary, false},
    {0xDFA302, "Stream_Size", K::Binary, false},
    {0xDFA303, "Stream_timeout", K::Binary, false},
    {0xDFA304, "File_md5sum", K::Binary, false},
    {0xDFA401, "Printer_Status", K::Binary, false},
    {0xDFAB01, "Barcode_scan", K::Binary, false},
    {0xDFAE01, "P2PE_Status", K::Binary, false},
    {0xDFAE02, "SRED_Data", K::Binary, false},
    {0xDFAE03, "SRED_KSN", K::Binary, false},
    {0xDFAE04, "Online_PIN_Data", K::Binary, true},
    {0xDFAE05, "Online_PIN_KSN", K::Binary, false},
    {0xDFAE06, "Message_Authentication_Code", K::Binary, false},
    {0xDFAE07, "MAC_Result", K::Binary, false},
    {0xDFAE22, "Masked_Track_2", K::Binary, true},
    {0xDFAE57, "ICC_Masked_Track_2", K::Binary, true},
    {0xDFAE5A, "Masked_PAN", K::Binary, false},
    {0xDFDF00, "Transaction_Info_Status_bits", K::Binary, false},
    {0xDFDF01, "Revoked_certificates_list", K::Binary, false},
    {0xDFDF02, "Online_DOL", K::Binary, false},
    {0xDFDF03, "Referral_DOL", K::Binary, false},
    {0xDFDF04, "ARPC_DOL", K::Binary, false},
    {0xDFDF05, "Reversal_DOL", K::Binary, false},
    {0xDFDF06, "AuthResponse_DO", K::Binary, false},
    {0xDFDF09, "PSE_Directory", K::Binary, false},
    {0xDFDF10, "Threshold_Value_for_Biased_Random_Selection", K::Binary, false},
    {0xDFDF11, "Target_Percentage_for_Biased_Random_Selection", K::Binary, false},
    {0xDFDF12, "Maximum_Target_Percentage_for_Biased_Random_Selection", K::Binary, false},
    {0xDFDF13, "Default_CVM", K::Binary, false},
    {0xDFDF16, "Issuer_script_size_limit", K::Binary, false},
    {0xDFDF17, "Log_DOL", K::Binary, false},
};
// Lookups work from the number exactly as given. Code that holds an MPIDescription must therefore
// ask about masking with tagID(): for an unlisted number such as 0x99, tag() is 0xFFFFFFFF, which
// has no row, and the masked flag of 0x99 would be missed.
constexpr vplatform::ber::TagTable kTagTable{kTagRows};
// Checked while compiling, so a row put in the wrong place stops the build. A new 0x9F6C, for
// example, has to stand between 0x9F6B and 0x9F6E.
static_assert(kTagTable.isSorted());

// Sorted copy of the list for lookups; the list order itself carries no meaning for a lookup.
const std::array<std::uint64_t, std::size(kKnownTags)>& sortedKnownTags() {
    // Built by the first call and shared by later ones; C++ runs the initialisation of a local
    // static once even when several threads arrive together. The array takes its size from
    // kKnownTags, so adding a tag there needs no count to be changed here.
    static const auto sorted = [] {
        std::array<std::uint64_t, std::size(kKnownTags)> copy{};
        std::copy(std::begin(kKnownTags), std::end(kKnownTags), copy.begin());
        // The binary search in isKnownTag needs ascending order, and the list is not in it:
        // 0xDFA101 comes before 0x63. Listed tags take at most three bytes, so the 0xFFFFFFFF
        // entry ends up last.
        std::sort(copy.begin(), copy.end());
        return copy;
    }();
    return sorted;
}

}  // namespace

// Splits the number over the fields so that tag() and tagID() can differ. For the listed 0x9F02
// both give 0x9F02 and unknown_ stays false. For the unlisted 0x56, item_ and tag_ hold
// 0xFFFFFFFF, unknown_ becomes true and tagID() gives 0x56. The default argument 0xFFFFFFFF is
// itself in the list, so isUnknown() is false for a default-made object.
MPIDescription::MPIDescription(std::uint64_t tag) {
    item_ = descriptionItemByTag(tag, &unknown_);
    // Keeps the caller's number, which the mark has replaced in item_. Without this, tagID() would
    // return 0xFFFFFFFF for an unlisted tag, and the TLV encoder, which writes tagID(), would lose
    // the real tag.
    if (item_.tag == kUndefinedTag) undefinedTag_ = tag;
    // A copy, so setTag() changes what tag() and outline() give but leaves item() and tagID() as
    // they were.
    tag_ = item_.tag;
}

// Tells whether the number stands in kKnownTags. A row in kTagRows does not count: 0x9F6B has one
// and still gives false. 0xFFFFFFFF gives true, since the mark is an entry of the list.
bool MPIDescription::isKnownTag(std::uint64_t tag) {
    const auto& sorted = sortedKnownTags();
    return std::binary_search(sorted.begin(), sorted.end(), tag);
}

MPIDescriptionItem MPIDescription::descriptionItemByTag(std::uint64_t tag, bool* unknown) {
    if (isKnownTag(tag)) return {tag};
    // The flag is set here but not cleared for a listed tag, so the caller has to start it at
    // false; a flag shared by several lookups ends up true if one of them missed. A null pointer
    // means the caller does not want to know.
    if (unknown) *unknown = true;
    return {kUndefinedTag};
}

// Prints tag_, so an unlisted number appears as the hex of 0xFFFFFFFF and not as itself. Code that
// wants the real number in a message has to take it from tagID().
std::string MPIDescription::outline() const {
    return "MPIDescription(0x" + MPIBinaryUtil::hexStringWithInt(tag_) + ")";
}

// Goes by the rows alone and does not ask isKnownTag. A number without a row, such as 0xFFFFFFFF,
// and a row whose name is nullptr, such as 0x56, both give UNKNOWN. The names are string literals,
// so the pointer stays valid for the whole run.
const char* MPIDescription::tagNameWithTag(std::uint64_t tag) { return kTagTable.name(tag, "UNKNOWN"); }

// The table is a constant with static lifetime, so the reference can be kept. MPITLVObject asks it
// through isSensitiveTag() before writing a value into a dump; changing a masked flag in kTagRows
// therefore changes those dumps with no edit in the TLV code.
const vplatform::ber::TagTable& MPIDescription::tagTable() { return kTagTable; }

}  // namespace draviton
