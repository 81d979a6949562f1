// The generic IMAP value tree: every response's data is parsed into Values as
// written on the wire (atoms, strings, NIL, nested lists), so later readers
// such as the body-structure walk interpret it without re-parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::imap {

enum class ValueKind {
    Nil,
    Atom,    // also numbers and flags such as \Seen; fetch keys keep their brackets: BODY[1.2]<0>
    String,  // quoted or literal, bytes as sent (escapes removed)
    List,
};

struct Value {
    ValueKind kind = ValueKind::Nil;
    std::string text;          // Atom, String
    std::vector<Value> items;  // List

    static Value nil() { return Value{}; }
    static Value atom(std::string s) { return Value{ValueKind::Atom, std::move(s), {}}; }
    static Value string(std::string s) { return Value{ValueKind::String, std::move(s), {}}; }
    static Value list(std::vector<Value> v) { return Value{ValueKind::List, {}, std::move(v)}; }

    bool is_nil() const { return kind == ValueKind::Nil; }
    bool is_atom() const { return kind == ValueKind::Atom; }
    bool is_string() const { return kind == ValueKind::String; }
    bool is_list() const { return kind == ValueKind::List; }
    // Atom equal to `name`, ignoring ASCII case.
    bool is_atom(std::string_view name) const;

    // The text of an atom or string (astring / nstring); nothing for NIL or a list.
    std::optional<std::string_view> str() const;
    // An atom made only of digits that fits 64 bits.
    std::optional<std::uint64_t> number() const;

    std::size_t size() const { return items.size(); }
    // Element of a list, or nullptr when out of range or not a list.
    const Value* at(std::size_t index) const;

    // Compact IMAP-like rendering for tests and diagnostics.
    std::string debug_string() const;
};

bool iequals(std::string_view a, std::string_view b);
std::string ascii_upper(std::string_view s);

}  // namespace ostrel::imap
