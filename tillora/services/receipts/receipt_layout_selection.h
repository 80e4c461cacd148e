/*
 * Supplies the fixed identifiers that tie a US card acquirer and its provider to a receipt layout.
 * The selection code compares them in pairs, live with live and staging with staging, after
 * upper-casing what the account supplies, so a value written here in lower case would never match.
 * The same identifier can appear under several names, and an entry is only meaningful together
 * with its partner.
 */
#pragma once

#include <string_view>

namespace vendamo {

// Acquirer and provider identifiers of the US receipt layouts.
inline constexpr std::string_view kTLRUsFirstDataAcquirerGuidLive = "6687C6A7-28C7-DB11-8109-0014222200E5";
// Equal to the live value, so both comparisons of this row test the same pair; both names are
// still needed to fill the table row.
inline constexpr std::string_view kTLRUsFirstDataAcquirerGuidStaging = "6687C6A7-28C7-DB11-8109-0014222200E5";
inline constexpr std::string_view kTLRUsFirstDataProviderGuidLive = "1AF484AB-C489-4989-B3E2-593813EAC63E";
inline constexpr std::string_view kTLRUsFirstDataProviderGuidStaging = "1AF484AB-C489-4989-B3E2-593813EAC63E";
inline constexpr std::string_view kTLRUsTsysAcquirerGuidLive = "B8EF70D6-E2BE-421E-8B33-769FF742D5A2";
inline constexpr std::string_view kTLRUsTsysAcquirerGuidStaging = "B8EF70D6-E2BE-421E-8B33-769FF742D5A2";
inline constexpr std::string_view kTLRUsTsysProviderGuidLive = "5A0026D0-969F-418D-A7AF-0B6C71D84AEE";
inline constexpr std::string_view kTLRUsTsysProviderGuidStaging = "5A0026D0-969F-418D-A7AF-0B6C71D84AEE";
inline constexpr std::string_view kTLRUsElavonAcquirerGuidLive = "6987C6A7-28C7-DB11-8109-0014222200E5";
// The one staging value in this set that differs from its live counterpart: it starts with 6A87
// instead of 6987. Elavon therefore matches on two acquirer identifiers with one provider.
inline constexpr std::string_view kTLRUsElavonAcquirerGuidStaging = "6A87C6A7-28C7-DB11-8109-0014222200E5";
inline constexpr std::string_view kTLRUsElavonProviderGuidLive = "39715265-23BD-4AB6-8C9E-E55628B653D3";
inline constexpr std::string_view kTLRUsElavonProviderGuidStaging = "39715265-23BD-4AB6-8C9E-E55628B653D3";
// Same text as Elavon's live acquirer, so only the provider separates the two layouts; if the
// providers were ever equal, the earlier Elavon row would win.
inline constexpr std::string_view kTLRUsChaseAcquirerGuidLive = "6987C6A7-28C7-DB11-8109-0014222200E5";
inline constexpr std::string_view kTLRUsChaseAcquirerGuidStaging = "6987C6A7-28C7-DB11-8109-0014222200E5";
inline constexpr std::string_view kTLRUsChaseProviderGuidLive = "37954670-5F04-4EB2-9C61-7EB9C85C6EE7";
inline constexpr std::string_view kTLRUsChaseProviderGuidStaging = "37954670-5F04-4EB2-9C61-7EB9C85C6EE7";
inline constexpr std::string_view kTLRUsGlobalAcquirerGuidLive = "6D87C6A7-28C7-DB11-8109-0014222200E5";
inline constexpr std::string_view kTLRUsGlobalAcquirerGuidStaging = "6D87C6A7-28C7-DB11-8109-0014222200E5";
inline constexpr std::string_view kTLRUsGlobalProviderGuidLive = "F7E8FB11-FDCD-4681-A6FF-91117562692E";
inline constexpr std::string_view kTLRUsGlobalProviderGuidStaging = "F7E8FB11-FDCD-4681-A6FF-91117562692E";
inline constexpr std::string_view kTLRUsHeartlandAcquirerGuidLive = "02CBE75F-59D1-DB11-9EDF-0014222200E5";
inline constexpr std::string_view kTLRUsHeartlandAcquirerGuidStaging = "02CBE75F-59D1-DB11-9EDF-0014222200E5";
inline constexpr std::string_view kTLRUsHeartlandProviderGuidLive = "51525CD1-7E16-E511-A400-00221969ED48";
inline constexpr std::string_view kTLRUsHeartlandProviderGuidStaging = "51525CD1-7E16-E511-A400-00221969ED48";
inline constexpr std::string_view kTLRUsWorldpayAcquirerGuidLive = "10AD69CA-488B-4084-A228-85AC7C7DCCF6";
inline constexpr std::string_view kTLRUsWorldpayAcquirerGuidStaging = "10AD69CA-488B-4084-A228-85AC7C7DCCF6";
inline constexpr std::string_view kTLRUsWorldpayProviderGuidLive = "8A6D8C36-8712-4052-8A44-67CA35A2A286";
inline constexpr std::string_view kTLRUsWorldpayProviderGuidStaging = "8A6D8C36-8712-4052-8A44-67CA35A2A286";

}  // namespace vendamo
