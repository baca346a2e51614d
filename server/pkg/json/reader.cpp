#include "server/pkg/json/reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "server/pkg/json/utf8.h"

namespace qv::json {
namespace {

namespace bj = boost::json;
using util::Error;
using util::ErrorKind;

// Records are flat; deeper nesting only appears under keys nobody reads. The parser recurses per
// level, so the limit also bounds the stack a hostile body can claim on a handler thread.
constexpr std::size_t kMaxDepth = 512;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

const char* targetType(const Target& target) {
  switch (target.index()) {
    case 0:
      return "string";
    case 1:
      return "number";
    case 2:
      return "integer";
    default:
      return "bool";
  }
}

// Receives the parser's events. A field that cannot take its value records the first such error
// and the parse goes on, so a syntax error anywhere in the value still wins and the whole value
// is always consumed.
class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  RecordHandler(std::string_view record, std::span<const Field> fields)
      : record_(record), fields_(fields), exact_(fields.size(), false) {}

  std::optional<Error>& error() { return error_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    if (depth_ > 0) Mismatch("object");
    Done();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    Mismatch("array");
    Done();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (depth_ != 1) return true;
    if (text_.empty()) {
      Match({s.data(), s.size()});
    } else {
      text_.append(s.data(), s.size());
      Match(text_);
      text_.clear();
    }
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (Wanted()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (Wanted()) {
      if (auto* const* target = std::get_if<std::string*>(&field_->target)) {
        std::string& out = **target;
        out.clear();
        // Browsers send valid UTF-8; anything else is repaired rather than refused.
        detail::AppendValid(out, text_);
        detail::AppendValid(out, {s.data(), s.size()});
        Assigned();
      } else {
        Mismatch("string");
      }
    } else if (depth_ == 0) {
      Mismatch("string");
    }
    text_.clear();
    Done();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (Wanted()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code& ec) {
    if (Wanted()) {
      if (auto* const* target = std::get_if<std::int64_t*>(&field_->target)) {
        **target = i;
        Assigned();
        text_.clear();
        Done();
        return true;
      }
    }
    return on_double(std::numeric_limits<double>::quiet_NaN(), s, ec);
  }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) {
    return on_double(std::numeric_limits<double>::quiet_NaN(), s, ec);
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    if (Wanted() || depth_ == 0) Number(s, d);
    text_.clear();
    Done();
    return true;
  }

  bool on_bool(bool b, bj::error_code&) {
    auto* const* target = Wanted() ? std::get_if<bool*>(&field_->target) : nullptr;
    if (target != nullptr) {
      **target = b;
      Assigned();
    } else {
      Mismatch("bool");
    }
    Done();
    return true;
  }
  bool on_null(bj::error_code&) {
    // null leaves the field as the caller made it; at the top it is still not a record.
    if (depth_ == 0) Mismatch("null");
    Done();
    return true;
  }

  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // True when the value now being read goes into a field.
  bool Wanted() const { return depth_ == 1 && field_ != nullptr && !error_; }

  void Done() { field_ = nullptr; }

  void Match(std::string_view key) {
    field_ = nullptr;
    for (const Field& f : fields_) {
      if (f.key == key) {
        field_ = &f;
        exact_key_ = true;
        return;
      }
    }
    for (const Field& f : fields_) {
      if (equalFold(f.key, key)) {
        field_ = &f;
        exact_key_ = false;
        break;
      }
    }
    // A key that differs only in case never overrides one written exactly, whichever comes last.
    if (field_ != nullptr && exact_[Index()]) field_ = nullptr;
  }

  std::size_t Index() const { return static_cast<std::size_t>(field_ - fields_.data()); }

  void Assigned() {
    if (exact_key_) exact_[Index()] = true;
  }

  // A number for a number field is read from its text, which rounds correctly; an integer field
  // takes only integer literals that fit (the parser gives those as int64).
  void Number(bj::string_view s, double parsed) {
    text_.append(s.data(), s.size());
    auto* const* target = field_ != nullptr ? std::get_if<double*>(&field_->target) : nullptr;
    if (target != nullptr) {
      double value = 0;
      const auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
      if (ec == std::errc()) {
        **target = value;
        Assigned();
        return;
      }
      // Too small to represent reads as zero; too large cannot be held.
      if (ec == std::errc::result_out_of_range && std::isfinite(parsed) && std::fabs(parsed) < 1) {
        **target = text_.front() == '-' ? -0.0 : 0.0;
        Assigned();
        return;
      }
    }
    Mismatch("number " + text_);
  }

  void Mismatch(std::string found) {
    if (error_) return;
    if (depth_ == 0) {
      error_.emplace("json: cannot read " + found + " into record " + std::string(record_));
    } else if (depth_ == 1 && field_ != nullptr) {
      error_.emplace("json: cannot read " + found + " into field " + std::string(record_) + "." +
                     std::string(field_->key) + " of type " + targetType(field_->target));
    }
  }

  std::string_view record_;
  std::span<const Field> fields_;
  std::vector<bool> exact_;       // per field: already set from a key that matched exactly
  const Field* field_ = nullptr;  // the field the next value at the top level goes into
  bool exact_key_ = false;
  std::size_t depth_ = 0;
  std::string text_;  // a key, string or number that arrived in parts
  std::optional<Error> error_;
};

// Ignores every event: only whether a prefix parses matters when locating a syntax error.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options parseOptions() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

// The parser reports an error but not where it is. The longest prefix that still parses as the
// start of a value ends just before the offending byte, so a binary search over prefixes finds it;
// this runs only on a body that is already refused.
std::size_t errorOffset(std::string_view text) {
  bj::basic_parser<NullHandler> probe(parseOptions());
  std::size_t good = 0;           // a prefix of this length parses
  std::size_t bad = text.size();  // a prefix of this length fails
  while (bad - good > 1) {
    const std::size_t mid = good + (bad - good) / 2;
    probe.reset();
    bj::error_code ec;
    probe.write_some(true, text.data(), mid, ec);
    (ec ? bad : good) = mid;
  }
  return good;
}

std::string describeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7F) return std::string{'\'', c, '\''};
  constexpr std::string_view kHex = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[b >> 4], kHex[b & 0xF], '\''};
}

// A high surrogate escape must be followed by a low one; the parser reports the byte after it as
// a plain syntax error.
bool afterHighSurrogate(std::string_view text, std::size_t at) {
  if (at < 6) return false;
  const std::string_view escape = text.substr(at - 6, 3);
  const char digit = foldAscii(text[at - 3]);
  if ((escape != "\\ud" && escape != "\\uD") || digit < '8' || digit > 'b') return false;
  // "\\ud800" is a backslash and plain letters: the escape is real only after an even run.
  std::size_t slashes = 0;
  while (slashes < at - 6 && text[at - 7 - slashes] == '\\') ++slashes;
  return slashes % 2 == 0;
}

Error syntaxError(std::string_view text, const bj::error_code& ec) {
  const std::size_t at = errorOffset(text);
  const std::string where = " at offset " + std::to_string(at);
  if (ec == bj::error::too_deep)
    return Error("json: nesting deeper than " + std::to_string(kMaxDepth) + where);
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
      ec == bj::error::expected_utf16_escape || afterHighSurrogate(text, at)) {
    return Error("invalid \\u escape: unpaired UTF-16 surrogate" + where);
  }
  if (ec == bj::error::expected_hex_digit)
    return Error("invalid \\u escape: expected hex digit" + where);
  if (ec == bj::error::exponent_overflow) return Error("number exponent out of range" + where);
  if (at < text.size()) return Error("invalid character " + describeByte(text[at]) + where);
  return Error("json: " + ec.message() + where);
}

}  // namespace

util::Result<std::size_t> ReadObject(std::string_view text, std::string_view record,
                                     std::span<const Field> fields) {
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  if (start == text.size()) return Error("EOF", ErrorKind::kEndOfFile);

  bj::basic_parser<RecordHandler> parser(parseOptions(), record, fields);
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == bj::error::incomplete) return Error("unexpected EOF");
  if (ec) return syntaxError(text, ec);
  if (auto& error = parser.handler().error()) return std::move(*error);
  // The parser also takes the white space after the value; leave it for the next read.
  while (used > 0 && isSpace(text[used - 1])) --used;
  return used;
}

}  // namespace qv::json
