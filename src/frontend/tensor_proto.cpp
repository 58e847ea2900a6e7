// Reading the values of a serialised ONNX tensor.
#include "tensor_proto.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "zarn/support/checked.h"
#include "zarn/support/format.h"

namespace zarn {
namespace {

// Copies little-endian raw bytes into values of type T (the host is little-endian).
template <typename T>
std::vector<T> from_raw(const std::string& raw) {
  // The division drops trailing bytes that do not fill a whole T, so 10 raw bytes read as float
  // give 2 values; callers that must reject such leftovers test the size before calling.
  std::vector<T> values(raw.size() / sizeof(T));
  // Copying bytes rather than reinterpreting the string's storage avoids reading T from possibly
  // unaligned memory; an empty vector is skipped so memcpy never gets its data pointer.
  if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * sizeof(T));
  return values;
}

// Field may be a std::vector or a protobuf repeated field, as both are iterated and sized here;
// each element is cast to T first, so uint8 bytes widen to 0..255 in the int64 result.
template <typename T, typename Field>
std::vector<std::int64_t> widen(const Field& field) {
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(field.size()));
  for (const auto v : field) out.push_back(static_cast<std::int64_t>(static_cast<T>(v)));
  return out;
}

}  // namespace

// Unlisted codes are not rejected: the default turns a code such as 99 into "type 99", so the
// caller still gets a readable name.
std::string tensor_type_name(int type) {
  switch (type) {
    case onnx::TensorProto::FLOAT:
      return "float";
    case onnx::TensorProto::UINT8:
      return "uint8";
    case onnx::TensorProto::INT8:
      return "int8";
    case onnx::TensorProto::UINT16:
      return "uint16";
    case onnx::TensorProto::INT16:
      return "int16";
    case onnx::TensorProto::INT32:
      return "int32";
    case onnx::TensorProto::INT64:
      return "int64";
    case onnx::TensorProto::STRING:
      return "string";
    case onnx::TensorProto::BOOL:
      return "bool";
    case onnx::TensorProto::FLOAT16:
      return "float16";
    case onnx::TensorProto::DOUBLE:
      return "double";
    case onnx::TensorProto::UINT32:
      return "uint32";
    case onnx::TensorProto::UINT64:
      return "uint64";
    case onnx::TensorProto::BFLOAT16:
      return "bfloat16";
    default:
      return fmt::format("type {}", type);
  }
}

// Shape is read and checked first, then values are decoded per element type; when the raw field is
// present it is the only source, otherwise the type's repeated field is used.
Result<OnnxTensor> read_tensor_proto(const onnx::TensorProto& tensor) {
  OnnxTensor out;
  out.name = tensor.name();
  out.type = tensor_type_name(tensor.data_type());
  std::size_t count = 1;
  for (const std::int64_t d : tensor.dims()) {
    if (d < 0) return graph_error(fmt::format("dimension {} is negative", d));
    // An empty result from checked::mul means the running product left the range of size_t.
    const auto next = checked::mul(count, static_cast<std::size_t>(d));
    if (!next) return graph_error("element count overflows");
    count = *next;
    out.shape.push_back(static_cast<std::size_t>(d));
  }
  // Either marker alone rejects the tensor, since only inline bytes or repeated fields are decoded
  // below.
  if (tensor.data_location() == onnx::TensorProto::EXTERNAL || tensor.external_data_size() != 0) {
    return graph_error("values stored outside the model file are not supported");
  }
  const std::string& raw = tensor.raw_data();
  const bool has_raw = tensor.has_raw_data();
  // Element count is the product of the dims and starts at 1, so a tensor with no dims is a scalar
  // needing exactly one value and any zero dim needs none; dims [2, 3] need 6.
  auto check = [&](std::size_t found) -> Result<void> {
    if (found != count) {
      return graph_error(fmt::format("holds {} values, its shape {} needs {}", found, bracketed(out.shape), count));
    }
    return {};
  };
  switch (tensor.data_type()) {
    case onnx::TensorProto::FLOAT: {
      // Testing the size before decoding makes trailing partial values an error instead of letting
      // from_raw drop them silently.
      if (has_raw && raw.size() % 4 != 0) return graph_error("raw data is not whole floats");
      auto v =
          has_raw ? from_raw<float>(raw) : std::vector<float>(tensor.float_data().begin(), tensor.float_data().end());
      if (auto ok = check(v.size()); !ok) return tl::unexpected(ok.error());
      out.floats = std::move(v);
      break;
    }
    case onnx::TensorProto::INT64: {
      if (has_raw && raw.size() % 8 != 0) return graph_error("raw data is not whole int64 values");
      auto v = has_raw ? from_raw<std::int64_t>(raw)
                       : std::vector<std::int64_t>(tensor.int64_data().begin(), tensor.int64_data().end());
      if (auto ok = check(v.size()); !ok) return tl::unexpected(ok.error());
      out.ints = std::move(v);
      break;
    }
    case onnx::TensorProto::INT32: {
      if (has_raw && raw.size() % 4 != 0) return graph_error("raw data is not whole int32 values");
      // int32 values are widened and stored in ints, the same field INT64 uses.
      auto v = has_raw ? widen<std::int32_t>(from_raw<std::int32_t>(raw)) : widen<std::int32_t>(tensor.int32_data());
      if (auto ok = check(v.size()); !ok) return tl::unexpected(ok.error());
      out.ints = std::move(v);
      break;
    }
    case onnx::TensorProto::BOOL: {
      // Raw BOOL data is one byte per value, so no divisibility test is needed; the non-raw form
      // is read from int32_data.
      auto v = has_raw ? widen<std::uint8_t>(from_raw<std::uint8_t>(raw)) : widen<std::int32_t>(tensor.int32_data());
      if (auto ok = check(v.size()); !ok) return tl::unexpected(ok.error());
      out.ints = std::move(v);
      break;
    }
    default:
      // Other types keep their name, type and shape but carry no floats or ints.
      break;  // named by `type`; an error only where its values are needed
  }
  return out;
}

Result<OnnxTensor> parse_onnx_tensor(std::string_view bytes) {
  // ParseFromArray takes an int length, so larger inputs are refused before the cast below could
  // truncate the size.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return graph_error("an ONNX tensor is at most 2 GiB");
  }
  // Allocation failures while parsing or building value vectors become host memory errors instead
  // of escaping as exceptions.
  try {
    onnx::TensorProto tensor;
    if (!tensor.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return graph_error("not an ONNX tensor (the bytes do not parse as one)");
    }
    return read_tensor_proto(tensor);
  } catch (const std::bad_alloc&) {
    return host_memory_error("ONNX tensor");
  } catch (const std::length_error&) {
    return host_memory_error("ONNX tensor");
  }
}

}  // namespace zarn
