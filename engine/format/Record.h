// Records: the typed values of one row or index entry, decoded from a payload.
//
// Contract:
// - DecodeRecord() accepts a payload only when its header size varint and every
//   serial type lie inside the header, the header lies inside the payload, no serial
//   type is 10 or 11, and the sizes the serial types imply add up exactly to the
//   payload size. Otherwise it returns false with a reason and no values.
// - Values are bit-exact: integers sign-extended from their 1 to 8 bytes (and the
//   constants 0 and 1 of serial types 8 and 9), REAL as the stored IEEE bits, TEXT
//   and BLOB as the stored bytes. TEXT of a UTF-16 database is also converted to
//   UTF-8 (an unpaired surrogate becomes U+FFFD, an odd last byte is dropped); the
//   stored bytes stay in `bytes`.
// - DecodeRecordPrefix() decodes what it can from the first bytes of a payload whose
//   rest is missing: the leading values whose bytes are all present.
// - ReadRecordTypes() checks a record from its header alone (the serial types), for
//   callers that only need each value's storage class.
// - DecodeRecord() sets the values in place: the buffers of the values it is given are
//   reused (a walk decodes each row into the same list).
// - Pure functions; memory is the values themselves (and, per thread, the list of
//   serial types DecodeRecord() keeps from one record to the next). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/PageSource.h"

namespace rowmender::pages {

enum class ValueType : uint8_t { kNull, kInteger, kReal, kText, kBlob };

struct Value {
    ValueType type = ValueType::kNull;
    int64_t integer = 0;
    double real = 0;
    std::string bytes;  // TEXT as stored (in the database's encoding), or the BLOB
    std::string utf8;   // TEXT of a UTF-16 database, converted
    bool converted = false;

    // TEXT as UTF-8 (the stored bytes in a UTF-8 database).
    const std::string& Text() const { return converted ? utf8 : bytes; }
};

bool DecodeRecord(const uint8_t* payload, size_t size, TextEncoding encoding,
                  std::vector<Value>& values, std::string* why = nullptr);

// `available` bytes of a payload of `size` bytes. Returns the number of columns the
// header names (0 when the header itself is not all there); `values` gets the leading
// values that are complete.
size_t DecodeRecordPrefix(const uint8_t* payload, size_t available, uint64_t size,
                          TextEncoding encoding, std::vector<Value>& values);

// The serial types of the record whose payload is `size` bytes, from its first
// `available` bytes: true only when the whole header is among them, it is well formed
// and the sizes its types imply add up exactly to `size`.
bool ReadRecordTypes(const uint8_t* payload, size_t available, uint64_t size,
                     std::vector<uint64_t>& types);

std::string Utf16ToUtf8(const std::string& bytes, bool bigEndian);

}  // namespace rowmender::pages
