#pragma once
// The configuration reader's messages about the TOML document itself: where the offending text is
// (the line with a marker under it, then what is wrong), how an offending value is named, and the
// bounds a document must keep to be parsed at all.

#include <toml++/toml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlex::daemon::config_document {

// Why the document is beyond the reader's safe bounds, if it is. Strings and comments are skipped.
std::optional<std::string> beyond_parser_bounds(std::string_view document);

class DocumentErrors {
 public:
  explicit DocumentErrors(std::string_view document) : document_(document) {}

  [[nodiscard]] std::string at(const toml::source_region& region, std::string_view description) const;

 private:
  [[nodiscard]] std::string_view line_text(std::size_t number) const;

  std::string_view document_;
};

// The offending value as the reader names it in type errors.
std::string unexpected_value(const toml::node& node);

// "`a` or `b`", "one of `a`, `b`, `c`".
std::string backquoted_list(const std::vector<std::string_view>& keys);

// Entries of a table in the order they stand in the document, so the first problem reported is
// the first one a reader of the file meets.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table);

}  // namespace brindlex::daemon::config_document
