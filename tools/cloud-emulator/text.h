#pragma once

// Small text helpers the server's parts share.

#include <regex.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::emulator {

inline std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

inline bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

/// A POSIX extended regular expression that must match a whole text. The C library's matcher
/// rather than <regex>, whose templates cost the emulator's build more than all its routes.
class Pattern {
  public:
    explicit Pattern(const char* expression) {
        if (::regcomp(&regex_, expression, REG_EXTENDED) != 0)
            throw std::invalid_argument(std::string("bad pattern: ") + expression);
    }
    ~Pattern() { ::regfree(&regex_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    /// The whole match and each group (empty where a group took no part), or nothing.
    std::optional<std::vector<std::string>> match(const std::string& text) const {
        std::vector<regmatch_t> groups(regex_.re_nsub + 1);
        if (text.find('\0') != std::string::npos ||
            ::regexec(&regex_, text.c_str(), groups.size(), groups.data(), 0) != 0 ||
            groups[0].rm_so != 0 || size_t(groups[0].rm_eo) != text.size())
            return std::nullopt;
        std::vector<std::string> found;
        for (const auto& g : groups)
            found.push_back(g.rm_so < 0 ? std::string()
                                        : text.substr(size_t(g.rm_so), size_t(g.rm_eo - g.rm_so)));
        return found;
    }

  private:
    regex_t regex_{};
};

}  // namespace velmora::emulator
