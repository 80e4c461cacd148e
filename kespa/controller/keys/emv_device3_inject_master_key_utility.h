#pragma once

// The master-key injection set: three transport keys (session key TSK, key-encryption key TKEK, CMAC
// key TCMACK) drawn at random, each sent enciphered under the caller's KEK with its check value, and
// the key bundle that carries the master key under them. All values are hex text; stateless.
//
// Secrets: nothing here writes to a log; callers show lengths only.

#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_InjectMasterKeyUtility {
  public:
    static constexpr std::size_t kMaxMasterKeyBytes = 32;
    static constexpr std::size_t kMaxKsnBytes = 16;
    static constexpr std::size_t kBundleBlockBytes = 64;

    static const EmvDevice3_InjectMasterKeyUtility& sharedInstance();

    // {"mk", "ksn", "kek"} to {"tsk", "tkek", "tcmack", "keyBundle"}; a value that cannot be made is
    // the empty string.
    vplatform::Value getInjectMasterKeyEncInput(const vplatform::Value& input) const;
    // The 16-byte key enciphered (AES-ECB) under the KEK, then the key's 3-byte check value; empty when
    // either cannot be made.
    std::string getEncKeyForInjectMasterKeyRandomNumber(std::string_view kek, std::string_view key) const;
    // The 64-byte block enciphered under the TSK and the first 4 bytes of its CMAC under the TCMACK.
    // Empty when the master key's check value cannot be made, or when the master key (over 32 bytes) or
    // the KSN (over 16 bytes) does not fit the block.
    std::string getKeyBundleKsnTskRandTkekRandTcmackRand(std::string_view mk, std::string_view ksn,
                                                         std::string_view tsk, std::string_view tkek,
                                                         std::string_view tcmack) const;
    // AES-CMAC of a 64-byte message (128 hex digits; 129 are accepted, the last ignored) as 32 hex
    // digits; any other length gives the empty string.
    std::string getCMAC_AESKey(std::string_view message, std::string_view key) const;
    // The first 3 bytes of the AES encryption of a zero block under `key`; empty when `key` is no AES key.
    static std::string checkValueOf(std::string_view key);

  private:
    EmvDevice3_InjectMasterKeyUtility() = default;
};

}  // namespace draviton
