#include "toml_guard.hpp"

#include <string>

namespace kvat::recipe {

namespace {

// Walks the text as TOML lexes strings and comments, keeping the line and the column (in
// characters, as the parser counts them). A quote opens a string only where a key or a value
// begins; inside a bare value (a number, a date, or a mistake such as 0"x") the parser reads on
// through quotes and brackets to the next blank, comma, closing bracket or comment. Hence the
// scanner follows keys and values, and the arrays and inline tables it is in.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::optional<Where> run() {
        while (!done()) {
            const bool opens = begins_ && !bare_;
            if (at("#")) {
                bare_ = false;
                skip_to_line_end();
            } else if (opens && at("\"\"\"")) {
                if (std::optional<Where> found = multi_line("\"\"\"", true)) {
                    return found;
                }
                begins_ = false;
            } else if (opens && at("'''")) {
                multi_line("'''", false);
                begins_ = false;
            } else if (opens && (at("\"") || at("'"))) {
                single_line(text_[i_]);
                begins_ = false;
            } else if (non_ascii()) {
                return here();
            } else {
                structure(text_[i_]);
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

    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
    static bool ends_bare_value(char c) {
        return blank(c) || c == '\n' || c == ']' || c == '}' || c == ',';
    }

    // Follows the punctuation outside strings that moves between keys and values.
    void structure(char c) {
        if (bare_ && !ends_bare_value(c)) {
            return;
        }
        bare_ = false;
        if (blank(c)) {
            return;
        }
        const char open = nesting_.empty() ? '\0' : nesting_.back();
        const bool began = begins_;
        begins_ = false;
        if (c == '\n') {
            keys_ = keys_ || nesting_.empty();
            begins_ = true;
        } else if ((c == ']' && open == '[') || (c == '}' && open == '{')) {
            nesting_.pop_back();
            keys_ = false;
        } else if (c == ',' && open != '\0') {
            keys_ = open == '{';
            begins_ = true;
        } else if (keys_) {
            begins_ = c == '[' || c == '.';
            if (c == '=') {
                keys_ = false;
                begins_ = true;
            }
        } else if (began && (c == '[' || c == '{')) {
            nesting_.push_back(c);
            keys_ = c == '{';
            begins_ = true;
        } else if (began) {
            bare_ = true;
        }
    }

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
                // The parser asks whether the escaped character is a blank, and so every
                // character after the spaces and tabs that follow it.
                advance();
                if (non_ascii()) {
                    return here();
                }
                if (at(" ") || at("\t")) {
                    skip_blanks(" \t");
                    if (non_ascii()) {
                        return here();
                    }
                }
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
    bool keys_ = true;    // reading keys, not values
    bool begins_ = true;  // the next character that is not a blank begins a key or a value
    bool bare_ = false;   // inside a bare value
    std::string nesting_; // the open arrays ('[') and inline tables ('{')
};

} // namespace

std::optional<Where> unsafe_character(std::string_view text) {
    return Scanner(text).run();
}

} // namespace kvat::recipe
