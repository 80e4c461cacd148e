/*
 * Plans file loads for the pad: it compares the versions the pad reports with those in the store,
 * then turns each file to write into a StartFileLoad, its WriteFile commands and an EndFileLoad.
 * The two processGetInformation functions give the names that the matching loadIn function takes.
 * Most configuration texts are converted by Bluepad50FileParser first, while prompts and software
 * go out as stored. The contactless configuration is held by the caller and passed in by
 * reference, so that a later transaction can load its own entry without reading the store again.
 */
#include "tillora/pinpad-drivers/bluepad50_file_load.h"

#include <cstdio>

#include "tillora/config/utils.h"
#include "tillora/pinpad-drivers/bluepad50_commands.h"
#include "tillora/pinpad-drivers/bluepad50_file_parser.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

namespace {

// Matches files by identifier: one map gives the stored version of each, the other leads back to
// the file name that the caller needs. If the versions cannot be read the result is empty, the
// same as when nothing differs, and the error is not passed on.
std::vector<std::string> filesToUpdate(const Bluepad50TagValues& information,
                                       const TilloraPropertiesImpl& properties, std::string_view category) {
    std::optional<vplatform::Error> error;
    const auto versions = properties.getFileNameVersionsError(category, &error);
    if (!versions) return {};
    std::vector<std::string> names;
    names.reserve(versions->size());
    for (const auto& [name, version] : *versions) names.push_back(name);
    return Bluepad50Utils::getFilesToUpdateIdentifierVersionMapIdentifierFilenameMap(
        information, Bluepad50Utils::getIdentifierVersionMap(*versions),
        Bluepad50Utils::getIdentifierFilenameMap(names));
}

// Keeps the first error and ignores later ones, so callers may report each failure without
// checking.
void noteFailure(Bluepad50FileLoadPlan& plan, vplatform::Error error) {
    if (!plan.failure) plan.failure = std::move(error);
}

std::string templateHex(std::string_view name) {
    char text[3];
    // The mask keeps the value to two digits, which with the terminator fill the buffer exactly:
    // 0xE7 gives "e7".
    std::snprintf(text, sizeof text, "%02x", Bluepad50Utils::templateForFileIdentifier(name) & 0xFF);
    return text;
}

// Expects the StartFileLoad of the file to be queued already. The count goes up together with the
// EndFileLoad command, because the driver waits for that many answers; adding one without the
// other would break the wait.
void appendFile(Bluepad50FileLoadPlan& plan, vplatform::ByteView data) {
    for (auto& command : Bluepad50FileLoad::addWriteFileCommand(data))
        plan.commands.push_back(std::move(command));
    plan.commands.push_back(Bluepad50Commands::getEndFileLoad());
    ++plan.endFileLoads;
}

}  // namespace

Bluepad50FileLoad::FilesByCategory Bluepad50FileLoad::processGetInformationForUpdateConfigurationProperties(
    const Bluepad50TagValues& information, const TilloraPropertiesImpl& properties) {
    FilesByCategory files;
    std::vector<std::string_view> categories{FileCategoryConfiguration};
    if (Bluepad50Utils::contactlessEnabled(information))
        categories.push_back(FileCategoryContactlessConfiguration);
    for (const std::string_view category : categories) {
        auto names = filesToUpdate(information, properties, category);
        // Leaving out empty lists lets the caller take an empty map as nothing to write.
        if (!names.empty()) files.emplace(category, std::move(names));
    }
    return files;
}

std::vector<std::string> Bluepad50FileLoad::processGetInformationForUpdateSoftwareProperties(
    const Bluepad50TagValues& information, const TilloraPropertiesImpl& properties) {
    return filesToUpdate(information, properties, FileCategorySoftware);
}

std::vector<Bluepad50Command> Bluepad50FileLoad::addWriteFileCommand(vplatform::ByteView data) {
    return Bluepad50Commands::writeFileCommands(data);
}

// Handles three kinds of file: prompts, the contactless file, and all others, which are converted
// from text. Categories run in the order of the map's keys, names in list order. A failure in one
// category does not stop the next one.
Bluepad50FileLoadPlan Bluepad50FileLoad::loadInConfigurationFiles(
    const FilesByCategory& files, const TilloraPropertiesImpl& properties,
    std::optional<Bluepad50ContactlessConfig>& contactlessConfig) {
    Bluepad50FileLoadPlan plan;
    for (const auto& [category, names] : files) {
        for (const std::string& name : names) {
            plan.commands.push_back(Bluepad50Commands::getStartFileLoad(
                static_cast<std::uint8_t>(Bluepad50Utils::templateForFileIdentifier(name))));
            std::optional<vplatform::Error> error;
            if (name == kBluepad50PromptsFile) {
                // Written as stored. Without it the opened file is closed unwritten and the pad keeps
                // its prompts; nothing is reported.
                const auto data = properties.getDataFileCategoryError(name, category, &error);
                if (data) {
                    appendFile(plan, *data);
                } else {
                    plan.commands.push_back(Bluepad50Commands::getEndFileLoad());
                    ++plan.endFileLoads;
                }
                continue;
            }
            if (name == kBluepad50ContactlessFile) {
                // Replaces whatever the caller held, so after a failed read it holds nothing and
                // performTransactionConfiguration will try the store again.
                contactlessConfig = getContactlessConfig(properties, &error);
                // The default iterator only fills the type when there is no configuration; the
                // check below tests contactlessConfig first, so it is not compared.
                const auto sale =
                    contactlessConfig ? contactlessConfig->find(1) : Bluepad50ContactlessConfig::iterator{};
                if (contactlessConfig && sale != contactlessConfig->end()) {
                    appendFile(plan, sale->second);
                } else {
                    plan.commands.push_back(Bluepad50Commands::getEndFileLoad());
                    ++plan.endFileLoads;
                    // Unlike a failure of a converted file, this one lets the remaining files of
                    // the category go on, as the opened file has been closed.
                    if (error) noteFailure(plan, *error);
                }
                continue;
            }
            const auto data = properties.getDataFileCategoryError(name, category, &error);
            // The text needs the template byte as hex, since each of its records is wrapped in
            // that tag.
            const auto bytes =
                data ? Bluepad50FileParser::getFileBytesTemplate(vplatform::asText(*data), templateHex(name))
                     : std::nullopt;
            if (!bytes) {
                // error is set when the store could not give the file. If the file was read but
                // did not convert, error is empty and the general configuration failure is used.
                noteFailure(
                    plan,
                    error ? *error : vplatform::Error(std::string(ErrorDomain), kConfigurationUpdateFailure));
                break;  // the rest of this category is left
            }
            appendFile(plan, *bytes);
        }
    }
    return plan;
}

Bluepad50FileLoadPlan Bluepad50FileLoad::loadInSoftwareFiles(const std::vector<std::string>& files,
                                                             const TilloraPropertiesImpl& properties) {
    Bluepad50FileLoadPlan plan;
    // Nothing to write gives a plan with no commands and a count of 0, so there is no answer to
    // wait for.
    if (files.empty()) return plan;
    const std::string& name = files.front();
    plan.commands.push_back(Bluepad50Commands::getStartFileLoad(
        static_cast<std::uint8_t>(Bluepad50Utils::templateForFileIdentifier(name))));
    std::optional<vplatform::Error> error;
    const auto data = properties.getDataFileCategoryError(name, FileCategorySoftware, &error);
    if (!data) {
        noteFailure(plan,
                    error.value_or(vplatform::Error(std::string(ErrorDomain), kConfigurationUpdateFailure)));
        return plan;
    }
    // Software bytes are not parsed; they are only split into chunks.
    appendFile(plan, *data);
    return plan;
}

// Nothing is returned only when the store read fails. Bad lines in the text are logged and skipped
// by the parser, so they do not show up here as an error. A null error pointer is allowed.
std::optional<Bluepad50ContactlessConfig> Bluepad50FileLoad::getContactlessConfig(
    const TilloraPropertiesImpl& properties, std::optional<vplatform::Error>* error) {
    std::optional<vplatform::Error> storeError;
    const auto data = properties.getDataFileCategoryError(kBluepad50ContactlessFile,
                                                          FileCategoryContactlessConfiguration, &storeError);
    if (!data) {
        if (error) *error = storeError;
        return std::nullopt;
    }
    return Bluepad50FileParser::getContactlessConfigTemplate(vplatform::asText(*data));
}

// The result holds exactly one EndFileLoad. There is no plan here to carry that count, so the
// caller has to know it.
std::optional<std::vector<Bluepad50Command>> Bluepad50FileLoad::performTransactionConfiguration(
    int transactionType, const TilloraPropertiesImpl& properties,
    std::optional<Bluepad50ContactlessConfig>& contactlessConfig) {
    // A configuration kept from start-up or from an earlier transaction is used as it is. After a
    // failed read contactlessConfig stays empty and the next call reads again.
    if (!contactlessConfig) {
        std::optional<vplatform::Error> error;
        contactlessConfig = getContactlessConfig(properties, &error);
        if (!contactlessConfig) return std::nullopt;
    }
    // The parser fills entries 1 and 2, so another transaction type gives nothing.
    const auto entry = contactlessConfig->find(transactionType);
    if (entry == contactlessConfig->end()) return std::nullopt;
    constexpr std::uint8_t kContactlessTemplate = 0xE7;
    std::vector<Bluepad50Command> commands{Bluepad50Commands::getStartFileLoad(kContactlessTemplate)};
    for (auto& command : addWriteFileCommand(entry->second)) commands.push_back(std::move(command));
    commands.push_back(Bluepad50Commands::getEndFileLoad());
    return commands;
}

}  // namespace vendamo
