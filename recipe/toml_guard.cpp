#include "toml_guard.hpp"

namespace kvat::recipe {

namespace {

// Walks the text as TOML lexes strings and comments, keeping the line and the column (in
// characters, as the parser counts them).
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::optional<Where> run() {
        while (!done()) {
            if (at("#")) {
                skip_to_line_end();
            } else if (at("\"\"\"")) {
                if (std::optional<Where> found = multi_line("\"\"\"", true)) {
                    return found;
                }
            } else if (at("'''")) {
                multi_line("'''", false);
            } else if (at("\"") || at("'")) {
                single_line(text_[i_]);
            } else if (non_ascii()) {
                return here();
            } else {
                advance();
            }
        }
        return std::nullopt;
    }

private:
    bool done() const { return i_ >= text_.size(); }
    bool at(std::string_view what) const { return text_.substr(i_).starts_with(what); }
    bool non_ascii() const { return !done() && static_cast<unsigned char>(text_[i_]) >= 0x80; }
    Where here() const { return Where{line_, column_, {}}; }

    void advance(size_t count = 1) {
        for (; count > 0 && !done(); --count, ++i_) {
            if (text_[i_] == '\n') {
                ++line_;
                column_ = 1;
            } else if ((static_cast<unsigned char>(text_[i_]) & 0xC0) != 0x80) {
                ++column_;
            }
        }
    }

    void skip_to_line_end() {
        while (!done() && text_[i_] != '\n') {
            advance();
        }
    }

    void skip_blanks(std::string_view blanks) {
        while (!done() && blanks.find(text_[i_]) != std::string_view::npos) {
            advance();
        }
    }

    void single_line(char quote) {
        advance();
        while (!done() && text_[i_] != quote && text_[i_] != '\n') {
            const bool escape = quote == '"' && text_[i_] == '\\';
            advance(escape && i_ + 1 < text_.size() && text_[i_ + 1] != '\n' ? 2 : 1);
        }
        if (!done() && text_[i_] == quote) {
            advance();
        }
    }

    std::optional<Where> multi_line(std::string_view delimiter, bool escapes) {
        advance(3);
        while (!done()) {
            if (at(delimiter)) {
                // Up to two more quotes still belong to the string.
                advance(3);
                for (int extra = 0; extra < 2 && at(delimiter.substr(0, 1)); ++extra) {
                    advance();
                }
                return std::nullopt;
            }
            if (escapes && text_[i_] == '\\') {
                advance();
                const size_t after = text_.find_first_not_of(" \t\r", i_);
                if (after != std::string_view::npos && text_[after] == '\n') {
                    skip_blanks(" \t\r\n");
                    if (non_ascii()) {
                        return here();
                    }
                    continue;
                }
            }
            advance();
        }
        return std::nullopt;
    }

    std::string_view text_;
    size_t i_ = 0;
    uint32_t line_ = 1;
    uint32_t column_ = 1;
};

} // namespace

std::optional<Where> unsafe_character(std::string_view text) {
    return Scanner(text).run();
}

} // namespace kvat::recipe
