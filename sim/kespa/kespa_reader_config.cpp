// The reader's configuration side, read from the wire format: its settings store (terminal settings,
// GPRS, WiFi, AID records), its CA public key slots and EMV reports, the key commands (the master key
// checked step by step under the shared KEK, the bundle's CMAC and check value verified), the print
// session it drives piece by piece, and the firmware-update command.

#include <algorithm>
#include <cstdlib>

#include "platform/core/hex.h"
#include "platform/crypto/crypto.h"
#include "sim/kespa/kespa_reader_emulator.h"

namespace sim {

namespace {

namespace crypto = vplatform::crypto;
using ConfigItems = std::vector<std::pair<std::string, Bytes>>;

// Text that is not valid hex decodes to no bytes, so a badly written stored value goes out as an
// item of length zero and raises no error.
Bytes configHex(std::string_view hex) { return vplatform::hex::decode(hex).value_or(Bytes()); }
// Tags, RIDs and slot locations are compared and keyed as this text. The upper-case tag literals
// below, such as "DF8238", match only because the encoder writes upper case.
std::string configText(const Bytes& b) { return vplatform::hex::encode(b); }

// The top-level BER-TLV items of `data`: tags of one to three bytes, short, 81 and 82 lengths. Parsing
// stops at the first malformed item.
ConfigItems configItems(const Bytes& data) {
    // Items that came before a malformed one are still returned, so a handler sees a cut-off
    // command as one with fewer items.
    ConfigItems items;
    std::size_t i = 0;
    while (i < data.size()) {
        const std::size_t start = i;
        // Low five bits all set mean the tag goes on: bytes with the top bit set continue it and
        // the first without ends it. For DF 82 38, DF opens the tag, 82 is skipped by the loop and
        // 38 is taken by the last step, giving three bytes.
        if ((data[i++] & 0x1F) == 0x1F) {
            while (i < data.size() && (data[i] & 0x80)) ++i;
            ++i;
        }
        // The step over the last tag byte can leave i one past the end when the tag is cut off.
        // This test catches that, and also a tag with no length byte, before either is read.
        if (i >= data.size()) break;
        const Bytes tag(data.begin() + static_cast<std::ptrdiff_t>(start),
                        data.begin() + static_cast<std::ptrdiff_t>(i));
        std::size_t length = data[i++];
        if (length == 0x81 || length == 0x82) {
            const std::size_t n = length - 0x80;
            // The length bytes must be present before they are read. With 82 01 2C, n is 2 and the
            // loop below builds 0x012C, a value of 300 bytes.
            if (i + n > data.size()) break;
            length = 0;
            for (std::size_t k = 0; k < n; ++k) length = (length << 8) | data[i++];
        }
        // A value that claims more bytes than remain ends the walk, so no item is ever returned
        // with a shortened value.
        if (i + length > data.size()) break;
        items.emplace_back(configText(tag), Bytes(data.begin() + static_cast<std::ptrdiff_t>(i),
                                                  data.begin() + static_cast<std::ptrdiff_t>(i + length)));
        i += length;
    }
    return items;
}

// The first item with the tag wins. An item present with an empty value gives an empty Bytes,
// which differs from nothing; callers that don't care fold the two with value_or.
std::optional<Bytes> configFind(const ConfigItems& items, std::string_view tag) {
    for (const auto& [t, v] : items)
        if (t == tag) return v;
    return std::nullopt;
}

// Appends one item to out, leaving what is already there, so nested templates are built by filling
// an inner buffer first and then putting it as the value of the outer tag. Values may be at most
// 65535 bytes, as two length bytes are the most written.
void configPut(Bytes& out, std::string_view tagHex, const Bytes& value) {
    const Bytes tag = configHex(tagHex);
    out.insert(out.end(), tag.begin(), tag.end());
    // The shortest length form is chosen: 127 bytes give 7F, 200 give 81 C8 and 300 give 82 01 2C.
    if (value.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else if (value.size() <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(value.size() & 0xFF));
    }
    out.insert(out.end(), value.begin(), value.end());
}

// Tags one after another (the DF0A list).
std::vector<std::string> configTags(const Bytes& list) {
    // This is the tag walk of configItems with no lengths or values between the tags: DF 82 38 DF
    // 82 09 gives "DF8238" and "DF8209". The order of the list is kept, and answers follow it.
    std::vector<std::string> tags;
    std::size_t i = 0;
    while (i < list.size()) {
        const std::size_t start = i;
        if ((list[i++] & 0x1F) == 0x1F) {
            while (i < list.size() && (list[i] & 0x80)) ++i;
            ++i;
        }
        // Unlike in configItems, a tag may end exactly at the end of the data, so only an index
        // beyond the end marks a cut-off tag, which is dropped.
        if (i > list.size()) break;
        tags.push_back(configText(Bytes(list.begin() + static_cast<std::ptrdiff_t>(start),
                                        list.begin() + static_cast<std::ptrdiff_t>(i))));
    }
    return tags;
}

// Reading and writing both ask this function, so a tag stored in the WiFi map is looked for there
// again. A tag added here leaves the terminal settings for both directions.
bool configIsWiFiTag(std::string_view tag) {
    return tag == "DF8209" || tag == "DF820A" || tag == "DF8214" || tag == "DF8212";
}

Bytes configAes(crypto::Mode mode, bool encrypt, const Bytes& key, const Bytes& data) {
    // CBC runs from a zero IV and ECB gets none. A failed operation gives an empty result, so
    // callers check the size before they index into it.
    const Bytes iv(16, 0);
    auto r = encrypt ? crypto::aesEncrypt(mode, key, mode == crypto::Mode::Cbc ? iv : Bytes(), data)
                     : crypto::aesDecrypt(mode, key, mode == crypto::Mode::Cbc ? iv : Bytes(), data);
    return r ? *r : Bytes();
}

// The 3-byte check value of an AES key.
Bytes configKcv(const Bytes& key) {
    // The check value is the start of a zero block enciphered under the key.
    Bytes block = configAes(crypto::Mode::Ecb, true, key, Bytes(16, 0));
    // Taking the smaller size keeps a failed, empty encryption empty. Growing it to three zero
    // bytes would let it match a check value of 00 00 00.
    block.resize(std::min<std::size_t>(block.size(), 3));
    return block;
}

// A transport key sent as its encryption under the KEK and its check value; empty when it does not check.
Bytes configTransportKey(const Bytes& data, const Bytes& kek) {
    // The 19 bytes are 16 of enciphered key and 3 of check value. Without a KEK nothing can be
    // unwrapped.
    if (data.size() != 19 || kek.empty()) return {};
    const Bytes key = configAes(crypto::Mode::Ecb, false, kek, Bytes(data.begin(), data.begin() + 16));
    // The check value is computed from the deciphered key, so a wrong KEK or a damaged key gives
    // an empty result, which the caller takes as a refusal.
    if (key.size() != 16 || configKcv(key) != Bytes(data.begin() + 16, data.end())) return {};
    return key;
}

// SHA-1 over the RID, index, modulus and exponent in that order, joined as hex and then decoded.
// The order is part of the check, so a host must hash the same sequence.
std::string configCheckSum(const KespaCapkSlot& slot) {
    const auto digest = crypto::sha1(configHex(slot.rid + slot.index + slot.modulus + slot.exponent));
    return digest ? configText(*digest) : std::string();
}

}  // namespace

// Replaces the whole configuration at once, including whatever the host has written into it.
// Injected keys and the print session live in other members and stay as they are.
void KespaReaderEmulator::setConfig(KespaReaderConfig config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

KespaReaderConfig KespaReaderEmulator::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// A copy taken under the lock, so a caller can look at it while the host goes on sending key
// commands.
KespaKeyInjection KespaReaderEmulator::keyInjection() const {
    std::lock_guard lock(mutex_);
    return injection_;
}

// The copy can show a session half done: the finished receipts are in it, while the pieces of the
// receipt still arriving are held in a separate buffer.
KespaPrintSession KespaReaderEmulator::printSession() const {
    std::lock_guard lock(mutex_);
    return print_;
}

std::vector<Bytes> KespaReaderEmulator::updateCommands() const {
    std::lock_guard lock(mutex_);
    return updateCommands_;
}

// Arms one failure. An empty code arms nothing, because queueConfigAnswer reads empty as not
// armed.
void KespaReaderEmulator::failNextConfigAnswer(Bytes code) {
    std::lock_guard lock(mutex_);
    failNextConfig_ = std::move(code);
}

// Called with the mutex held. Handlers apply their changes before they come here, so a forced
// failure alters what the host is told and not what was stored: a settings write answered with an
// error has still been kept.
void KespaReaderEmulator::queueConfigAnswer(const std::string& id, Bytes tlv, std::vector<Bytes>& out) {
    if (!failNextConfig_.empty()) {
        // The error code replaces the whole body, while the message ID stays that of the expected
        // answer, so the host can still match it to its command.
        tlv.clear();
        configPut(tlv, "DF822D", failNextConfig_);
        failNextConfig_.clear();
    }
    queueMessage({id, std::move(tlv), 0}, false, out);
}

// The first handler that knows the command ID queues the answer and returns true, which stops the
// chain. The handlers take no lock themselves, since process holds it around them.
bool KespaReaderEmulator::handleConfigCommand(const HostCommand& command, std::vector<Bytes>& out) {
    return handleSettingsCommand(command, out) || handleCapkCommand(command, out) ||
           handleKeyCommand(command, out) || handlePrintCommand(command, out);
}

// ---- Settings
// -----------------------------------------------------------------------------------------------

bool KespaReaderEmulator::handleSettingsCommand(const HostCommand& command, std::vector<Bytes>& out) {
    const ConfigItems items = configItems(command.data);
    Bytes answer;
    if (command.commandID == "8270") {
        // DF0A lists the wanted tags. What comes with it decides the store: a DF837C index selects
        // an AID record, DF8238 alone the GPRS value, a leading WiFi tag the WiFi map, and the
        // rest the terminal settings.
        const std::vector<std::string> tags = configTags(configFind(items, "DF0A").value_or(Bytes()));
        if (const auto index = configFind(items, "DF837C")) {
            const auto record = config_.aids.find(configText(*index));
            Bytes values;
            Bytes statuses;
            // The values held, and a status (01, not found) for each tag the record lacks.
            for (const auto& tag : tags) {
                // The record is tested first, because the iterator may not be dereferenced when
                // the index is unknown. In that case each requested tag ends up in the status
                // list.
                const bool held = record != config_.aids.end() && record->second.count(tag) > 0;
                if (held) {
                    configPut(values, tag, configHex(record->second.at(tag)));
                } else {
                    configPut(statuses, tag, {0x01});
                }
            }
            // This status tells whether the record exists. A record that lacks some of the tags
            // still gives 00, and the gaps show in E4.
            configPut(answer, "DE", {static_cast<std::uint8_t>(record != config_.aids.end() ? 0x00 : 0x01)});
            configPut(answer, "E3", values);
            configPut(answer, "E4", statuses);
        } else if (tags == std::vector<std::string>{"DF8238"}) {
            Bytes inner;
            configPut(inner, "DF8238", configHex(config_.gprsValue));
            configPut(answer, "DE", {0x00});
            configPut(answer, "E0", inner);
        } else if (!tags.empty() && configIsWiFiTag(tags.front())) {
            Bytes inner;
            // Only the first tag was tested for being a WiFi one, so the others are looked up in
            // the WiFi map too. A tag not held is left out and the status stays 00.
            for (const auto& tag : tags)
                if (config_.wifi.count(tag)) configPut(inner, tag, configHex(config_.wifi.at(tag)));
            configPut(answer, "DE", {0x00});
            configPut(answer, "E1", inner);
        } else {
            Bytes values;
            Bytes statuses;
            // Terminal settings are answered all or nothing: with one of two tags held, the host
            // gets DE 01 and the statuses 00 and 01, but not the value that was found.
            bool all = true;
            for (const auto& tag : tags) {
                const bool held = config_.terminalSettings.count(tag) > 0;
                all = all && held;
                if (held) configPut(values, tag, configHex(config_.terminalSettings.at(tag)));
                configPut(statuses, tag, {static_cast<std::uint8_t>(held ? 0x00 : 0x01)});
            }
            configPut(answer, "DE", {static_cast<std::uint8_t>(all ? 0x00 : 0x01)});
            // One requested tag is answered in E0 and a list in E1. An empty list leaves all true,
            // giving DE 00 and an empty E1.
            configPut(answer, tags.size() == 1 ? "E0" : "E1", all ? values : statuses);
        }
        queueConfigAnswer("0271", std::move(answer), out);
        return true;
    }
    if (command.commandID != "8272") return false;
    // A single setting comes in E0 and a list in E1. The choice is kept, since a refusal has to
    // come back in the same template.
    const bool single = configFind(items, "E0").has_value();
    const ConfigItems settings = configItems(configFind(items, single ? "E0" : "E1").value_or(Bytes()));
    // Either of these tags anywhere in the template makes the whole write an AID record, so this
    // must be settled before the loop handles the first item.
    const bool aid = configFind(settings, "DF837C") || configFind(settings, "9F06");
    Bytes statuses;
    bool refused = false;
    for (const auto& [tag, value] : settings) {
        if (tag == "DF8238") {
            // GPRS and WiFi tags are sorted out before the AID test, so they go to their own
            // stores even inside an AID write.
            config_.gprsValue = configText(value);
        } else if (configIsWiFiTag(tag)) {
            config_.wifi[tag] = configText(value);
        } else if (aid) {
            // The index is looked up in the whole template, so it need not come first. Without one
            // the record goes under "00000000".
            const std::string index = configText(configFind(settings, "DF837C").value_or(Bytes(4, 0)));
            // Tags are merged into the record, which is created when new. Tags from an earlier
            // write that this one does not name keep their values.
            config_.aids[index][tag] = configText(value);
        } else if (config_.refusedTags.count(tag)) {
            // A refused tag does not stop the loop: the settings before and after it are stored,
            // and the overall status becomes 01.
            refused = true;
            configPut(statuses, tag, {0x05});
        } else {
            config_.terminalSettings[tag] = configText(value);
            configPut(statuses, tag, {0x00});
        }
    }
    configPut(answer, "DE", {static_cast<std::uint8_t>(refused ? 0x01 : 0x00)});
    // A full success is told by DE alone. The statuses per tag, 05 for refused and 00 for stored,
    // are sent when at least one was refused.
    if (refused) configPut(answer, single ? "E0" : "E1", statuses);
    queueConfigAnswer("0273", std::move(answer), out);
    return true;
}

// ---- CA public keys and EMV reports
// --------------------------------------------------------------------------

bool KespaReaderEmulator::handleCapkCommand(const HostCommand& command, std::vector<Bytes>& out) {
    const ConfigItems items = configItems(command.data);
    const std::string& id = command.commandID;
    Bytes answer;
    if (id == "8280") {
        Bytes list;
        // The list gives the location, RID and key index of each filled slot. A host that wants
        // the key itself asks for the location with 8282.
        for (const auto& [location, slot] : config_.capkSlots) {
            Bytes entry;
            configPut(entry, "DF824A", configHex(location));
            configPut(entry, "DF824B", configHex(slot.rid));
            configPut(entry, "9F22", configHex(slot.index));
            configPut(list, "FF8242", entry);
        }
        configPut(answer, "FF8241", list);
        configPut(answer, "DE", {0x00});
        queueConfigAnswer("0281", std::move(answer), out);
        return true;
    }
    if (id == "8282") {
        const std::string location = configText(configFind(items, "DF824A").value_or(Bytes()));
        const auto it = config_.capkSlots.find(location);
        if (it != config_.capkSlots.end()) {
            Bytes entry;
            configPut(entry, "DF824A", configHex(location));
            configPut(entry, "DF824B", configHex(it->second.rid));
            configPut(entry, "9F22", configHex(it->second.index));
            configPut(entry, "DF824D", configHex(it->second.exponent));
            configPut(entry, "DF8250", configHex(it->second.size));
            configPut(entry, "DF824E", configHex(it->second.modulus));
            configPut(entry, "DF824F", configHex(it->second.checksum));
            configPut(answer, "FF8242", entry);
        }
        // An empty slot gives DE 01 and no FF8242 template.
        configPut(answer, "DE", {static_cast<std::uint8_t>(it != config_.capkSlots.end() ? 0x00 : 0x01)});
        queueConfigAnswer("0283", std::move(answer), out);
        return true;
    }
    if (id == "8284") {
        const std::string rid = configText(configFind(items, "DF824B").value_or(Bytes()));
        const std::string index = configText(configFind(items, "9F22").value_or(Bytes()));
        // The reverse search, from RID and key index to location. Both must match, since one RID
        // can have several keys, and the first match is taken.
        const auto it = std::find_if(
            config_.capkSlots.begin(), config_.capkSlots.end(),
            [&](const auto& entry) { return entry.second.rid == rid && entry.second.index == index; });
        // The location is the map key and goes back in the form that 8282 and 8286 accept.
        if (it != config_.capkSlots.end()) configPut(answer, "DF824A", configHex(it->first));
        configPut(answer, "DE", {static_cast<std::uint8_t>(it != config_.capkSlots.end() ? 0x00 : 0x01)});
        queueConfigAnswer("0285", std::move(answer), out);
        return true;
    }
    if (id == "8286") {
        KespaCapkSlot slot;
        const std::string location = configText(configFind(items, "DF824A").value_or(Bytes()));
        slot.rid = configText(configFind(items, "DF824B").value_or(Bytes()));
        slot.exponent = configText(configFind(items, "DF824D").value_or(Bytes()));
        slot.modulus = configText(configFind(items, "DF824E").value_or(Bytes()));
        slot.checksum = configText(configFind(items, "DF824F").value_or(Bytes()));
        slot.size = configText(configFind(items, "DF8250").value_or(Bytes()));
        slot.index = configText(configFind(items, "9F22").value_or(Bytes()));
        // The reader keeps a key only when its check value is right; a zero RID empties the slot.
        const bool valid = !location.empty() && configCheckSum(slot) == slot.checksum;
        // Emptying a slot must pass the same check value test as filling it. Erasing a location
        // that holds nothing is harmless and still answers 00.
        if (valid && slot.rid == "0000000000") {
            config_.capkSlots.erase(location);
        } else if (valid) {
            config_.capkSlots[location] = slot;
        }
        configPut(answer, "DE", {static_cast<std::uint8_t>(valid ? 0x00 : 0x01)});
        queueConfigAnswer("0287", std::move(answer), out);
        return true;
    }
    if (id == "8288") {
        // The reports are put straight into the answer as repeated FF8240 items, with no outer
        // template as the key list has.
        for (const auto& [index, aid] : config_.emvReports) {
            Bytes entry;
            configPut(entry, "DF24", configHex(index));
            configPut(entry, "9F06", configHex(aid));
            configPut(answer, "FF8240", entry);
        }
        configPut(answer, "DE", {0x00});
        queueConfigAnswer("0289", std::move(answer), out);
        return true;
    }
    if (id == "828A") {
        const std::string index = configText(configFind(items, "DF24").value_or(Bytes()));
        // The map is keyed by the hex text of DF24, so a command without that tag searches for an
        // empty key.
        const auto it = config_.emvReports.find(index);
        if (it != config_.emvReports.end()) {
            configPut(answer, "DF24", configHex(index));
            configPut(answer, "9F06", configHex(it->second));
        }
        configPut(answer, "DE", {static_cast<std::uint8_t>(it != config_.emvReports.end() ? 0x00 : 0x01)});
        queueConfigAnswer("028B", std::move(answer), out);
        return true;
    }
    return false;
}

// ---- Keys
// ---------------------------------------------------------------------------------------------------

bool KespaReaderEmulator::handleKeyCommand(const HostCommand& command, std::vector<Bytes>& out) {
    const std::string& id = command.commandID;
    // These commands change nothing in the emulator: each host ID maps to its answer ID and a DE
    // of 00. They return before any key material is touched.
    const std::map<std::string, std::string> plainAnswers{
        {"8306", "0307"}, {"8046", "0047"}, {"8036", "0037"}, {"8044", "0045"},
        {"8040", "0041"}, {"8034", "0035"}, {"8050", "0051"}};
    if (const auto plain = plainAnswers.find(id); plain != plainAnswers.end()) {
        Bytes answer;
        configPut(answer, "DE", {0x00});
        if (id == "8036" || id == "8034") configPut(answer, "DF827E", {0xC0, 0xFF, 0xEE});
        queueConfigAnswer(plain->second, std::move(answer), out);
        return true;
    }
    const Bytes kek = configHex(config_.kekHex);
    // The verdict starts as refused, and just the branches whose checks pass set it to 00.
    std::uint8_t verdict = 0x01;
    std::string answerID;
    if (id == "8C32" || id == "8C36" || id == "8C3A") {
        const Bytes key = configTransportKey(command.data, kek);
        // The reference picks the field that this step fills, so the three transport key commands
        // share one piece of code.
        std::string& slot = id == "8C32"   ? injection_.tsk
                            : id == "8C36" ? injection_.tkek
                                           : injection_.tcmack;
        // A key that fails its check clears the field, even if a good key was there before. The
        // bundle is then refused until that key is sent again.
        slot = configText(key);
        verdict = key.empty() ? 0x01 : 0x00;
        answerID = id == "8C32" ? "0C33" : id == "8C36" ? "0C37" : "0C3B";
    } else if (id == "8C3E") {
        answerID = "0C3F";
        const Bytes tsk = configHex(injection_.tsk);
        const Bytes tkek = configHex(injection_.tkek);
        const Bytes tcmack = configHex(injection_.tcmack);
        // The bundle is 64 enciphered bytes and 4 bytes of MAC. It needs the three transport keys,
        // so they must have been accepted first, in whichever order.
        if (command.data.size() == 68 && !tsk.empty() && !tkek.empty() && !tcmack.empty()) {
            const Bytes block = configAes(crypto::Mode::Cbc, false, tsk,
                                          Bytes(command.data.begin(), command.data.begin() + 64));
            // The MAC is taken over the deciphered block, so decryption has to come first. The
            // first four bytes of the CMAC are compared.
            const auto mac = crypto::aesCmac(tcmack, block);
            const bool macOk = block.size() == 64 && mac &&
                               std::equal(mac->begin(), mac->begin() + 4, command.data.begin() + 64);
            // In the block, byte 0 is zero, byte 1 the key length, 2 to 33 the wrapped key, 34 the
            // KSN length, 35 to 50 the KSN, 51 to 53 the check value and 54 to 63 zeros. The
            // limits of 32 and 16 keep the slices below inside their fields.
            if (macOk && block[0] == 0x00 && block[1] <= 32 && block[34] <= 16) {
                Bytes mk =
                    configAes(crypto::Mode::Cbc, false, tkek, Bytes(block.begin() + 2, block.begin() + 34));
                // The key field is deciphered whole, as two cipher blocks, and then cut to its
                // stated length: a length of 16 keeps the first half.
                mk.resize(block[1]);
                const Bytes ksn(block.begin() + 35, block.begin() + 35 + block[34]);
                const bool kcvOk =
                    configKcv(mk) == Bytes(block.begin() + 51, block.begin() + 54) &&
                    std::all_of(block.begin() + 54, block.end(), [](std::uint8_t b) { return b == 0; });
                if (kcvOk) {
                    // The fields are set together once every check has passed, so a refused bundle
                    // leaves an earlier master key and KSN in place.
                    injection_.masterKey = configText(mk);
                    injection_.ksn = configText(ksn);
                    injection_.bundleAccepted = true;
                    verdict = 0x00;
                }
            }
        }
    } else {
        return false;
    }
    // A forced verdict changes just the byte that is sent. The key fields have been updated by
    // now, so a step can be reported as failed although its key was kept.
    if (const auto forced = config_.keyStepAnswers.find(id); forced != config_.keyStepAnswers.end())
        verdict = forced->second;
    // The body is the bare verdict byte and not a TLV item, unlike the answers to the settings and
    // key slot commands.
    queueConfigAnswer(answerID, {verdict}, out);
    return true;
}

// ---- Printing and firmware update
// -------------------------------------------------------------------------------

bool KespaReaderEmulator::handlePrintCommand(const HostCommand& command, std::vector<Bytes>& out) {
    const ConfigItems items = configItems(command.data);
    const std::string& id = command.commandID;
    // Asks the host for one piece of one receipt. Receipts count from 1 and pieces from 0, so a
    // session opens with receipt 1, piece 0.
    const auto request = [&](int receipt, int index) {
        Bytes message;
        configPut(message, "DF1A", {0x00});
        configPut(message, "DF1B", {static_cast<std::uint8_t>(receipt)});
        configPut(message, "DF8222", {static_cast<std::uint8_t>(index)});
        queueMessage({"010A", message, 0}, false, out);
    };
    if (id == "8108") {
        // A new start drops the former session along with any receipt that was partly received, so
        // old pieces cannot run into the new text.
        print_ = KespaPrintSession{};
        printReceipt_.clear();
        const Bytes receipts = configFind(items, "DF19").value_or(Bytes{0});
        const Bytes timeout = configFind(items, "DF62").value_or(Bytes{0, 0});
        print_.receiptsAnnounced = receipts.empty() ? 0 : receipts[0];
        // The BCD bytes are written as hex text and that text is read as decimal: 00 60 becomes
        // "0060" and then 60.
        print_.timeoutBcd = static_cast<int>(std::strtol(configText(timeout).c_str(), nullptr, 10));
        Bytes ack;
        if (config_.startPrintStatus) configPut(ack, "DF52", {*config_.startPrintStatus});
        queueMessage({"0109", ack, 0}, false, out);
        // A start status other than 00 ends it here, with no piece requested. No configured status
        // counts as 00, though the acknowledgement then carries no DF52.
        if (config_.startPrintStatus.value_or(0x00) != 0x00) return true;
        printReceiptNumber_ = 1;
        request(printReceiptNumber_, 0);
        return true;
    }
    if (id == "8116") {
        const int index = configFind(items, "DF8222").value_or(Bytes{0}).at(0);
        const int last = configFind(items, "DF8223").value_or(Bytes{0}).at(0);
        const Bytes piece = configFind(items, "DF1C").value_or(Bytes());
        print_.pieceIndexes.push_back(index);
        printReceipt_.insert(printReceipt_.end(), piece.begin(), piece.end());
        queueMessage({"0117", {}, 0}, false, out);
        // The host tells the last index with each piece. With a last index of 2, pieces 0 and 1
        // each lead to a request for the next one, and piece 2 closes the receipt.
        if (index < last) {
            // Counts the follow-up requests within a receipt. The request for piece 0 of a receipt
            // is not counted.
            ++print_.pieceRequests;
            request(printReceiptNumber_, index + 1);
            return true;
        }
        print_.receipts.push_back(printReceipt_);
        printReceipt_.clear();
        Bytes result;
        configPut(result, "DF52", {config_.printStatus});
        queueMessage({"010C", result, 0}, false, out);
        // With two receipts announced, the end of the first asks for receipt 2, piece 0, and the
        // end of the second falls through to the closing 0118 message.
        if (printReceiptNumber_ < print_.receiptsAnnounced) {
            request(++printReceiptNumber_, 0);
            return true;
        }
        Bytes end;
        configPut(end, "DF8216", {0x02});
        queueMessage({"0118", end, 0}, false, out);
        return true;
    }
    if (id == "8300") {
        // The command data is kept as received and is not examined. The answer's DF8302 is the
        // number of update commands so far, of which the low byte is sent.
        updateCommands_.push_back(command.data);
        Bytes answer;
        configPut(answer, "DE", {0x00});
        configPut(answer, "DF8302", {static_cast<std::uint8_t>(updateCommands_.size())});
        queueMessage({"0301", answer, 0}, false, out);
        return true;
    }
    return false;
}

}  // namespace sim
