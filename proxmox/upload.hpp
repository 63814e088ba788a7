#pragma once

// A multipart form ("multipart/form-data") whose last part is a file read from
// disk while the form is sent, so a file of many GiB never sits in memory:
//
//   --{boundary}\r\n
//   Content-Disposition: form-data; name="{field}"\r\n
//   \r\n
//   {value}\r\n                      (one such part per text field, in order)
//   --{boundary}\r\n
//   Content-Disposition: form-data; name="filename"; filename="{file name}"\r\n
//   Content-Type: application/octet-stream\r\n
//   \r\n
//   {the file's bytes}\r\n
//   --{boundary}--\r\n
//
// The whole length is known before the first byte goes out. An upload is
// sent once and never retried.

#include "provider-api/error.hpp"
#include "proxmox/url_encoding.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::proxmox {

inline constexpr std::size_t k_upload_piece = 65536;

// A file opened for reading, closed with the object.
class UploadFile {
public:
    // invalid "{path} cannot be read: {why}", or "{path}: {why}" when its size cannot be read.
    static std::expected<UploadFile, provider::ProviderError> open(const std::filesystem::path& path);
    // A descriptor opened elsewhere, read as `size` bytes named `path` (a pipe
    // that a test feeds); closed with the object.
    static UploadFile from_descriptor(std::filesystem::path path, int fd, std::uint64_t size)
    {
        return UploadFile(std::move(path), fd, size);
    }
    UploadFile(UploadFile&& other) noexcept;
    UploadFile& operator=(UploadFile&&) = delete;
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;
    ~UploadFile();

    std::uint64_t size() const { return m_size; }
    const std::filesystem::path& path() const { return m_path; }
    // Up to into.size() bytes from where the last read ended; 0 at the end
    // of the file; invalid when the system cannot read it.
    std::expected<std::size_t, provider::ProviderError> read(std::span<char> into);

private:
    UploadFile(std::filesystem::path path, int fd, std::uint64_t size)
        : m_path(std::move(path))
        , m_fd(fd)
        , m_size(size)
    {
    }
    std::filesystem::path m_path;
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

struct MultipartUpload {
    std::string boundary;
    std::string head; // every part before the file's bytes
    UploadFile file;
    std::string tail; // "\r\n--{boundary}--\r\n"

    // "multipart/form-data; boundary={boundary}"
    std::string content_type() const;
    // head, file and tail together: the request's Content-Length.
    std::uint64_t length() const;
};

// A fresh boundary: "stallwick-" and 32 random hexadecimal digits.
std::string new_boundary();

// The parts before and after the file's bytes. Field names, values and the
// file name are refused (invalid) when they hold a line break or a double
// quote, or, for values, the boundary.
std::expected<std::string, provider::ProviderError> multipart_head(
    std::string_view boundary, const std::vector<FormField>& fields, std::string_view file_name);
std::string multipart_tail(std::string_view boundary);

// Opens the file and lays out the form around it with a fresh boundary.
std::expected<MultipartUpload, provider::ProviderError> multipart_upload(
    const std::vector<FormField>& fields, const std::filesystem::path& file, std::string_view file_name);

} // namespace stallwick::proxmox
