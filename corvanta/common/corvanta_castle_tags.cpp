/*
 * Keeps each tag and value as an offset and a length into one string, so the slots stay right when
 * the string grows and moves. Writers append text first and then record where it landed; readers
 * cut views out of the string through those numbers. The conversion to a value and to JSON walks
 * the slots in order, and a replaced value leaves its old text behind in the buffer.
 */
#include "corvanta/common/corvanta_castle_tags.h"

namespace vendamo {

CorvantaCastleTags::CorvantaCastleTags(std::size_t textBytes, std::size_t entries) {
    text_.reserve(textBytes);
    slots_.reserve(entries);
}

CorvantaCastleTags CorvantaCastleTags::fromValue(const vplatform::Value& dictionary) {
    CorvantaCastleTags tags;
    // Anything but an object gives an empty dictionary, and members that are not strings are
    // skipped.
    if (!dictionary.is_object()) return tags;
    for (const auto& [key, value] : dictionary.items()) {
        if (value.is_string()) tags.set(key, value.get_ref<const std::string&>());
    }
    return tags;
}

CorvantaCastleTags::Entry CorvantaCastleTags::at(std::size_t index) const {
    // The checked access throws std::out_of_range for an index past the last slot.
    const Slot& s = slots_.at(index);
    const std::string_view text(text_);
    return {text.substr(s.tagAt, s.tagLength), text.substr(s.valueAt, s.valueLength)};
}

std::optional<std::string_view> CorvantaCastleTags::find(std::string_view tag) const {
    const std::string_view text(text_);
    for (const Slot& s : slots_) {
        if (text.substr(s.tagAt, s.tagLength) == tag) return text.substr(s.valueAt, s.valueLength);
    }
    return std::nullopt;
}

std::uint32_t CorvantaCastleTags::append(std::string_view text) {
    // The size before the append is where the new text starts.
    const auto at = static_cast<std::uint32_t>(text_.size());
    text_.append(text);
    return at;
}

void CorvantaCastleTags::set(std::string_view tag, std::string_view value) {
    const std::string_view text(text_);
    for (Slot& s : slots_) {
        if (text.substr(s.tagAt, s.tagLength) != tag) continue;
        // `value` may view this dictionary's own text: append before repointing.
        const std::string copy(value);
        // This append can move the buffer and leave the view `text` dangling, so the loop must not
        // go on after it.
        s.valueAt = append(copy);
        s.valueLength = static_cast<std::uint32_t>(copy.size());
        return;
    }
    // Both are copied before the first append, which could move the buffer under a view into it.
    // On an empty dictionary, "9F02" and "100" land at 0 and 4, giving the slot {0, 4, 4, 3}.
    const std::string tagCopy(tag);
    const std::string valueCopy(value);
    const std::uint32_t tagAt = append(tagCopy);
    const std::uint32_t valueAt = append(valueCopy);
    slots_.push_back({tagAt, static_cast<std::uint32_t>(tagCopy.size()), valueAt,
                      static_cast<std::uint32_t>(valueCopy.size())});
}

void CorvantaCastleTags::appendNew(std::string_view tag, std::string_view value) {
    // No search is made: a repeated tag would get a second slot that find does not reach, as it
    // stops at the first match.
    const std::uint32_t tagAt = append(tag);
    const std::uint32_t valueAt = append(value);
    slots_.push_back(
        {tagAt, static_cast<std::uint32_t>(tag.size()), valueAt, static_cast<std::uint32_t>(value.size())});
}

vplatform::Value CorvantaCastleTags::toValue() const {
    vplatform::Value out = vplatform::Value::object();
    auto& entries = out.get_ref<vplatform::Value::object_t&>();
    entries.reserve(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Entry e = at(i);
        entries.emplace_back(std::string(e.tag), e.value);
    }
    return out;
}

std::string CorvantaCastleTags::toJson() const {
    // The replace handler puts a substitute character for bytes that are not valid UTF-8, where
    // the strict one would throw.
    return toValue().dump(-1, ' ', false, vplatform::Value::error_handler_t::replace);
}

}  // namespace vendamo
