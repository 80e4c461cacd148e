#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vendamo {

// The two text forms of the times of stored requests, both in UTC: the stored form
// "yyyy-MM-dd-HH-mm-ss", whose text order is the time order, and the host's form
// "dd/MM/yyyy HH:mm:ss". Parsing takes exactly these layouts (fixed widths, ASCII digits, fields in
// range) and nothing else.
class StoredDate {
  public:
    using Time = std::chrono::system_clock::time_point;

    static std::string storedForm(Time time);
    static std::string publicForm(Time time);
    static std::optional<Time> fromStoredForm(std::string_view text);
    static std::optional<Time> fromPublicForm(std::string_view text);
    static std::optional<std::string> storedToPublic(std::string_view stored);
    static std::optional<std::string> publicToStored(std::string_view publicText);
};

}  // namespace vendamo
