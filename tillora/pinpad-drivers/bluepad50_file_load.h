#pragma once

// Which of the pad's files differ from the store, and the commands that write them: the
// configuration and software files at connection, and the contactless configuration of a
// transaction type. The driver queues the commands and counts the EndFileLoad answers; these
// routines read the store through the settings and own no thread or lock.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/core/error.h"
#include "tillora/pinpad-drivers/bluepad50_command.h"
#include "tillora/pinpad-drivers/bluepad50_tag_values.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

class TilloraPropertiesImpl;

// The two files whose names the driver knows.
inline constexpr std::string_view kBluepad50PromptsFile = "c7,e4";
inline constexpr std::string_view kBluepad50ContactlessFile = "d3,e7";

// Transaction type (1 sale, 2 refund) -> contactless configuration bytes.
using Bluepad50ContactlessConfig = std::map<int, vplatform::Bytes>;

struct Bluepad50FileLoadPlan {
    std::vector<Bluepad50Command> commands;  // in queue order
    int endFileLoads = 0;                    // EndFileLoad answers the driver is to wait for
    // The store error to report as the start-up failure; the first only, so that it is reported once.
    std::optional<vplatform::Error> failure;
};

class Bluepad50FileLoad {
  public:
    using FilesByCategory = std::map<std::string, std::vector<std::string>>;

    // Category -> names of configuration files to write; the contactless category only when the pad
    // has a contactless reader. A category with nothing to write is left out.
    static FilesByCategory processGetInformationForUpdateConfigurationProperties(
        const Bluepad50TagValues& information, const TilloraPropertiesImpl& properties);
    static std::vector<std::string> processGetInformationForUpdateSoftwareProperties(
        const Bluepad50TagValues& information, const TilloraPropertiesImpl& properties);

    // StartFileLoad, the WriteFile commands and EndFileLoad for every file. The contactless file is
    // kept in contactlessConfig (its sale entry is written). A file the store cannot give ends the
    // files of its category; a configuration text that does not convert is not written and fails the
    // start-up like a store error (11003), as writing part of it would leave the pad inconsistent.
    static Bluepad50FileLoadPlan loadInConfigurationFiles(
        const FilesByCategory& files, const TilloraPropertiesImpl& properties,
        std::optional<Bluepad50ContactlessConfig>& contactlessConfig);
    // The first listed software file only: one is written per connection.
    static Bluepad50FileLoadPlan loadInSoftwareFiles(const std::vector<std::string>& files,
                                                     const TilloraPropertiesImpl& properties);

    // The contactless configuration of the store, or nothing with the store's error.
    static std::optional<Bluepad50ContactlessConfig> getContactlessConfig(
        const TilloraPropertiesImpl& properties, std::optional<vplatform::Error>* error);
    // The commands that load the configuration of the transaction type, reading it once into
    // contactlessConfig; nothing when there is none (the driver then fails the transaction with 5055).
    static std::optional<std::vector<Bluepad50Command>> performTransactionConfiguration(
        int transactionType, const TilloraPropertiesImpl& properties,
        std::optional<Bluepad50ContactlessConfig>& contactlessConfig);

    // WriteFile commands of the data: chunks of at most 256 bytes (one empty command for no data).
    static std::vector<Bluepad50Command> addWriteFileCommand(vplatform::ByteView data);

    static constexpr long kConfigurationUpdateFailure = kErrorStartupFailed;
};

}  // namespace vendamo
