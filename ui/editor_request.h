// The request that asks the host's editor window to open a file: a copy-data
// record with identifier 0 and 272 bytes of data, the path's bytes, a NUL and
// zero bytes, each byte rotated left by a fixed number of bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uintptr_t EDITOR_REQUEST_ID = 0;
constexpr size_t EDITOR_REQUEST_SIZE = 272;
// The host's scrambling: every byte rotated left by this many bits. The host
// only ever rotates back by the same number, so the value is ours to fix.
constexpr unsigned EDITOR_REQUEST_ROTATE_BITS = 3;

using EditorRequest = std::array<uint8_t, EDITOR_REQUEST_SIZE>;

// False (and the record untouched) when the path and its NUL do not fit,
// that is for a path of 272 bytes or more.
bool BuildEditorRequest(const std::string& path, EditorRequest* record);

// The path of a record: the bytes rotated back, up to the first NUL.
std::string DecodeEditorRequest(const void* data, size_t size);
