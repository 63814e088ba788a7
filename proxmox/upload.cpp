/*
 * Lays a multipart form around a file that stays on disk. multipart_upload opens the file, draws a
 * boundary and builds the text before and after the file with that same boundary. The file's bytes
 * come out of UploadFile::read piece by piece, so a sender writes head, those bytes and tail in
 * that order. The total length rests on the size taken when the file was opened. Failures come
 * back as errors of kind invalid.
 */
#include "proxmox/upload.hpp"

#include "provider-api/try.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stallwick::proxmox {

using provider::ProviderError;

namespace {

constexpr std::string_view k_file_part_name = "filename";

bool is_header_safe(std::string_view text)
{
    // A quote would end the quoted name early and a line break would start a new header line. NUL
    // needs its own search, because the character list is a C string and would end at it.
    return text.find_first_of("\r\n\"") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

} // namespace

std::expected<UploadFile, ProviderError> UploadFile::open(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(
            ProviderError::invalid(fmt::format("{} cannot be read: {}", path.string(), std::strerror(errno))));
    struct stat status { };
    if (::fstat(fd, &status) != 0) {
        // Kept before close, which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(ProviderError::invalid(fmt::format("{}: {}", path.string(), std::strerror(error))));
    }
    // Directories, pipes and devices are refused because their st_size does not tell how many
    // bytes a read will give, and length() counts on it.
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::unexpected(ProviderError::invalid(fmt::format("{}: not a plain file", path.string())));
    }
    return UploadFile(path, fd, static_cast<std::uint64_t>(status.st_size));
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
UploadFile::UploadFile(UploadFile&& other) noexcept
    : m_path(std::move(other.m_path))
    , m_fd(std::exchange(other.m_fd, -1))
    , m_size(other.m_size)
{
}

UploadFile::~UploadFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<std::size_t, ProviderError> UploadFile::read(std::span<char> into)
{
    // Repeats only when a signal interrupted the call before any byte arrived; a short read is
    // handed back as it is.
    for (;;) {
        const auto got = ::read(m_fd, into.data(), into.size());
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return std::unexpected(
                ProviderError::invalid(fmt::format("{} cannot be read: {}", m_path.string(), std::strerror(errno))));
    }
}

std::string MultipartUpload::content_type() const
{
    return "multipart/form-data; boundary=" + boundary;
}

std::uint64_t MultipartUpload::length() const
{
    return head.size() + file.size() + tail.size();
}

std::string new_boundary()
{
    std::array<unsigned char, 16> random {};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        // No randomness to be had: the address of a local and the clock still
        // make a boundary no file is likely to hold.
        const auto now = static_cast<unsigned long long>(::time(nullptr));
        return fmt::format("stallwick-{:016x}{:016x}", now, reinterpret_cast<std::uintptr_t>(&random));
    }
    std::string text = "stallwick-";
    // Two digits per byte, leading zero kept (10 becomes "0a"), so the boundary has 10 + 32 = 42
    // characters, as in the fallback above.
    for (unsigned char byte : random)
        text += fmt::format("{:02x}", byte);
    return text;
}

std::expected<std::string, ProviderError> multipart_head(
    std::string_view boundary, const std::vector<FormField>& fields, std::string_view file_name)
{
    std::string head;
    for (const auto& [name, value] : fields) {
        // A value holding the boundary could be taken for the end of its own part.
        if (!is_header_safe(name) || value.find(boundary) != std::string::npos)
            return std::unexpected(ProviderError::invalid(fmt::format("the form field \"{}\" cannot be sent", name)));
        head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
    }
    if (file_name.empty() || !is_header_safe(file_name))
        return std::unexpected(ProviderError::invalid(fmt::format("the file name \"{}\" cannot be sent", file_name)));
    head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n",
        boundary, k_file_part_name, file_name);
    return head;
}

std::string multipart_tail(std::string_view boundary)
{
    // The first line break belongs to the delimiter, not to the file, and the closing "--" marks
    // the end of the form. With a 42-character boundary the tail is 50 bytes.
    return fmt::format("\r\n--{}--\r\n", boundary);
}

std::expected<MultipartUpload, ProviderError> multipart_upload(
    const std::vector<FormField>& fields, const std::filesystem::path& file, std::string_view file_name)
{
    // If a later step fails, the destructor of the opened file closes its descriptor.
    auto opened = SW_TRY(UploadFile::open(file));
    std::string boundary = new_boundary();
    std::string head = SW_TRY(multipart_head(boundary, fields, file_name));
    std::string tail = multipart_tail(boundary);
    return MultipartUpload { std::move(boundary), std::move(head), std::move(opened), std::move(tail) };
}

} // namespace stallwick::proxmox
