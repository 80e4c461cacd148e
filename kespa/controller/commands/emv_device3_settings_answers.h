#pragma once

// The settings answers of the current protocol, decoded: terminal, GPRS and WiFi settings and AIDs,
// read (0x0271) and updated (0x0273); the answer's name is the one the command in flight gave it. The
// reader's status codes (DF54 on a read, DF55 on an update) become the terminal-setting statuses; an
// unknown code raises its own error.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kespa/controller/model/emv_device3_answer_rows.h"
#include "kespa/controller/model/emv_device3_event_sink.h"
#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_CmdTempData;

class EmvDevice3_SettingsAnswers {
  public:
    using Value = vplatform::Value;
    using Host = EmvDevice3_EventSink;

    EmvDevice3_SettingsAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record);

    // The received names this decoder takes.
    static std::span<const EmvDevice3_AnswerRow<EmvDevice3_SettingsAnswers>> rows();

    void readResult(std::string_view name, const Value& tlv);
    void readAIDResult(const Value& tlv);
    void updateResult(std::string_view name, const Value& tlv);

    // The terminal-setting status of a reader code of `tag` (DF54 or DF55); -2 for no code; -1 (after
    // raising the unknown-status error) outside the table.
    std::int32_t getEmvDevice3_GlobalEnum_DF54_DF55Value(std::string_view tag,
                                                         const std::optional<std::string>& value);
    // Tag to reader status code, to tag (or GPRS/WiFi name) to status; the last status also under
    // EnumValue1 (InvalidValue when none).
    Value decodeReadUpdateTerminalSettingE0E1ErrorEnumIsReadSetting(const Value& codes, bool isRead);

  private:
    Host& host_;
    const std::shared_ptr<EmvDevice3_CmdTempData> record_;
};

}  // namespace draviton
