// NumPy's .npy files of float32 values.
#include "zarn/frontend/npy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "zarn/support/checked.h"

namespace zarn {
namespace {

// parse_npy compares the file's first kMagic.size() bytes with this prefix, and write_npy writes
// it before the two version bytes.
constexpr std::string_view kMagic = "\x93NUMPY";

// Every parse failure becomes a graph_error with the same leading text, so callers see one kind of
// error for any malformed file.
tl::unexpected<CompileError> npy_error(std::string_view what) {
  return graph_error(fmt::format("not a float32 .npy array: {}", what));
}

// Assembles `width` bytes starting at `at` as a little-endian unsigned number: the bytes 0x76 0x00
// give 118. No bound is checked here, so the caller must make sure at + width lies inside `bytes`.
std::size_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::size_t v = 0;
  for (std::size_t i = 0; i < width; ++i)
    v |= static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// The value of `key` in the header's Python dict literal, up to the next
// top-level comma or the closing brace.
std::optional<std::string_view> dict_value(std::string_view header, std::string_view key) {
  // The key is searched for in single quotes anywhere in the header, and the first match wins. A
  // missing key, or a key with no colon after it, gives nullopt.
  const std::string quoted_single = fmt::format("'{}'", key);
  std::size_t at = header.find(quoted_single);
  if (at == std::string_view::npos) return std::nullopt;
  at = header.find(':', at + quoted_single.size());
  if (at == std::string_view::npos) return std::nullopt;
  ++at;
  while (at < header.size() && header[at] == ' ') ++at;
  std::size_t end = at;
  // Parentheses raise the depth, so commas inside a shape tuple do not end the value: in {'descr':
  // '<f4', 'shape': (3, 4), } the value of shape is (3, 4).
  int depth = 0;
  while (end < header.size()) {
    const char c = header[end];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if ((c == ',' || c == '}') && depth == 0) break;
    ++end;
  }
  return header.substr(at, end - at);
}

// Reads a tuple of decimal sizes, skipping the spaces and commas between them: (3,) gives [3], (2,
// 3) gives [2, 3] and () gives an empty shape. Any other character, or a size that overflows
// size_t, gives nullopt.
std::optional<std::vector<std::size_t>> parse_shape(std::string_view text) {
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::vector<std::size_t> shape;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    if (i == text.size()) break;
    std::size_t d = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      const auto next = checked::mul(d, std::size_t{10});
      const auto sum = next ? checked::add(*next, static_cast<std::size_t>(text[i] - '0')) : std::nullopt;
      if (!sum) return std::nullopt;
      d = *sum;
      digits = true;
      ++i;
    }
    if (!digits) return std::nullopt;
    shape.push_back(d);
  }
  return shape;
}

}  // namespace

Result<NpyArray> parse_npy(std::string_view bytes) {
  // Ten bytes is the smallest prefix that holds the magic, two version bytes and a two-byte header
  // length, so shorter input is rejected before any of them is read.
  if (bytes.size() < 10 || bytes.substr(0, kMagic.size()) != kMagic) return npy_error("no .npy magic");
  const auto major = static_cast<unsigned char>(bytes[6]);
  if (major < 1 || major > 3) return npy_error(fmt::format("format version {} is unknown", major));
  // Version 1 stores the header length in two bytes and versions 2 and 3 in four, so the header
  // starts at offset 10 or 12.
  const std::size_t width = major == 1 ? 2 : 4;
  const std::size_t start = 8 + width;
  if (bytes.size() < start) return npy_error("truncated header");
  const std::size_t header_length = read_le(bytes, 8, width);
  // Comparing against bytes.size() - start, rather than adding the length to start, means a huge
  // declared length cannot overflow.
  if (header_length > bytes.size() - start) return npy_error("truncated header");
  const std::string_view header = bytes.substr(start, header_length);
  const auto descr = dict_value(header, "descr");
  const auto order = dict_value(header, "fortran_order");
  const auto shape_text = dict_value(header, "shape");
  if (!descr || !order || !shape_text) return npy_error("the header lacks descr, fortran_order or shape");
  // dict_value returns the value with its quotes, so the comparison includes them. Only
  // little-endian float32 and float64 pass.
  const bool f4 = *descr == "'<f4'";
  const bool f8 = *descr == "'<f8'";
  if (!f4 && !f8) return npy_error(fmt::format("element type {} (expected '<f4')", *descr));
  if (*order != "False") return npy_error("Fortran order");
  auto shape = parse_shape(*shape_text);
  if (!shape) return npy_error(fmt::format("shape {}", *shape_text));
  // An empty shape gives a count of 1, which is a scalar. A zero dimension gives 0, and then no
  // data bytes are expected.
  std::size_t count = 1;
  for (const std::size_t d : *shape) {
    const auto next = checked::mul(count, d);
    if (!next) return npy_error("element count overflows");
    count = *next;
  }
  const std::size_t element = f4 ? 4 : 8;
  const std::string_view data = bytes.substr(start + header_length);
  const auto needed = checked::mul(count, element);
  // The data must fill the rest of the file exactly: a float32 array of shape [2, 3] needs 24
  // bytes after the header, no more and no fewer.
  if (!needed || data.size() != *needed) {
    return npy_error(fmt::format("{} bytes of data for shape ({}), expected {}", data.size(), fmt::join(*shape, ", "),
                                 count * element));
  }
  try {
    NpyArray array{std::move(*shape), std::vector<float>(count)};
    if (f4) {
      // The count of 0 is skipped because data() of an empty vector may be null, and memcpy must
      // not receive a null pointer.
      if (count != 0) std::memcpy(array.values.data(), data.data(), count * 4);
    } else {
      // float64 values are narrowed to float one at a time. memcpy reads each 8-byte element from
      // a position in the string that may not be aligned.
      for (std::size_t i = 0; i < count; ++i) {
        double v = 0;
        std::memcpy(&v, data.data() + i * 8, 8);
        array.values[i] = static_cast<float>(v);
      }
    }
    return array;
  } catch (const std::bad_alloc&) {
    return host_memory_error(".npy array");
  }
}

std::string write_npy(const NpyArray& array) {
  // Builds the shape tuple in Python syntax: [2, 3] gives "2, 3", [3] gives "3," and an empty
  // shape gives "", so the header reads (2, 3), (3,) or ().
  std::string shape;
  for (const std::size_t d : array.shape) shape += fmt::format("{}, ", d);
  if (array.shape.size() > 1) shape.resize(shape.size() - 2);  // (3,) keeps its comma
  if (array.shape.size() == 1) shape.resize(shape.size() - 1);
  std::string header = fmt::format("{{'descr': '<f4', 'fortran_order': False, 'shape': ({}), }}", shape);
  // The header with its newline ends on a 64-byte boundary, as NumPy writes it.
  const std::size_t total = kMagic.size() + 4 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  std::string out(kMagic);
  // Format version 1.0. Its header length follows as two bytes, low byte first.
  out.push_back('\x01');
  out.push_back('\x00');
  out.push_back(static_cast<char>(header.size() & 0xff));
  out.push_back(static_cast<char>(header.size() >> 8));
  out += header;
  const std::size_t start = out.size();
  // Each value takes 4 bytes after the padded header, copied as raw float storage.
  out.resize(start + array.values.size() * 4);
  if (!array.values.empty()) std::memcpy(out.data() + start, array.values.data(), array.values.size() * 4);
  return out;
}

}  // namespace zarn
