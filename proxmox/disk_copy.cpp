/*
 * Copies a stopped guest's disk into a local file through ssh, and uploads or deletes import
 * images through the API client. For a copy out, plan_export settles volume, user and host, then
 * run_export starts ssh and runs three coroutines side by side: one feeds its output to a
 * PartFile, one gathers its error text, one waits for its end. They report into CopyOutcome and
 * SshEnd, each writing fields of its own, and run_export judges the result after all three are
 * done. The part file gets the target's name only after that.
 */
#include "proxmox/disk_copy.hpp"

#include "platform/blocking.hpp"
#include "platform/child_process.hpp"
#include "platform/streaming_child.hpp"
#include "platform/text.hpp"
#include "provider-api/try.hpp"
#include "proxmox/inventory_readers.hpp"
#include "proxmox/name_rules.hpp"
#include "proxmox/pve_operations.hpp"
#include "proxmox/pve_paths.hpp"
#include "proxmox/pve_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace stallwick::proxmox {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace provider;
using boost::asio::awaitable;
using boost::system::error_code;

namespace {

using Client = std::shared_ptr<const ProxmoxClient>;
using Executor = asio::any_io_executor;
using Child = platform::StreamingChild;
using Pipe = asio::basic_readable_pipe<Executor>;
// The child's pidfd, readable once it has ended.
using ExitWatch = asio::posix::basic_stream_descriptor<Executor>;

// Failed reads and waits come back as an error code beside the result instead of being thrown, so
// the end of a stream is an ordinary case.
constexpr auto k_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t k_chunk = 1048576;
// Counted in UTF-8 characters, not bytes; see first_error_line.
constexpr std::size_t k_longest_reason = 300;
// Twelve hours, for the upload of a whole image.
constexpr auto k_import_limit = std::chrono::seconds(43200);

// The shared base of the volume and user name checks. It lets no quote, space or other shell
// character through, which export_command relies on.
bool is_plain(char c)
{
    return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
}

std::string system_text(int error)
{
    return std::strerror(error);
}

ProviderError file_error(const fs::path& path, int error)
{
    return ProviderError::invalid(fmt::format("{}: {}", path.string(), system_text(error)));
}

// The local file being written: "{target}.part", removed unless it was
// renamed to the target.
class PartFile {
public:
    explicit PartFile(fs::path target)
        : m_target(std::move(target))
        , m_part(m_target.string() + ".part")
    {
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile()
    {
        // Still open only when finish() did not get as far as closing it.
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_made && !m_kept)
            ::unlink(m_part.c_str());
    }

    std::expected<void, ProviderError> create()
    {
        // O_TRUNC matters to write(): skipped ranges read as zeros only because nothing of an
        // earlier part file is left beneath them.
        m_fd = ::open(m_part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0)
            return std::unexpected(file_error(m_part, errno));
        // Set only after the open succeeded, so the destructor does not unlink a path this object
        // could not open.
        m_made = true;
        return {};
    }
    bool is_made() const { return m_made; }

    // Zero bytes are not written: the position moves past them, and the
    // length set at the end makes them part of the file.
    std::expected<void, ProviderError> write(std::span<const char> bytes)
    {
        // Skipped zeros count too: run_export compares this total with the announced size, and
        // finish() makes it the file's length.
        m_received += bytes.size();
        // The whole span must be zero to be skipped; a single other byte has all of it written.
        if (std::ranges::all_of(bytes, [](char c) { return c == 0; })) {
            m_skipped += bytes.size();
            return {};
        }
        // Skips add up over several calls and are made in one seek. After 1048576 zero bytes, a
        // span of 4096 data bytes first seeks to 1048576, is written there, and leaves m_received
        // at 1052672.
        if (m_skipped > 0 && ::lseek(m_fd, static_cast<off_t>(m_skipped), SEEK_CUR) < 0)
            return std::unexpected(file_error(m_part, errno));
        m_skipped = 0;
        // A write may take only part of the bytes, so the rest goes round again.
        while (!bytes.empty()) {
            const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR)
                continue;
            // A result of 0 sets no errno, so EIO stands in for it.
            if (written <= 0)
                return std::unexpected(file_error(m_part, written < 0 ? errno : EIO));
            bytes = bytes.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }

    // Length, contents on disk, then the name.
    std::expected<void, ProviderError> finish()
    {
        // Seeking alone does not lengthen a file, so a disk that ends in zeros needs the length
        // set. The sync comes before the rename, so that the target's name is not given to
        // contents still on their way to disk.
        if (::ftruncate(m_fd, static_cast<off_t>(m_received)) != 0 || ::fsync(m_fd) != 0)
            return std::unexpected(file_error(m_part, errno));
        ::close(m_fd);
        // Keeps the destructor from closing the number again, which may by then belong to another
        // file.
        m_fd = -1;
        if (::rename(m_part.c_str(), m_target.c_str()) != 0)
            return std::unexpected(file_error(m_target, errno));
        // Set after the rename, so a failed rename still has the part file removed.
        m_kept = true;
        return {};
    }

    std::uint64_t received() const { return m_received; }

private:
    fs::path m_target;
    fs::path m_part;
    int m_fd = -1;
    bool m_made = false;
    bool m_kept = false;
    std::uint64_t m_received = 0;
    // Zero bytes passed over since the last real write and not yet sought past.
    std::uint64_t m_skipped = 0;
};

// Filled by copy_stream. Both fields stay empty when ssh ended before sending a size; the reason
// is then in its error output.
struct CopyOutcome {
    std::optional<std::uint64_t> header; // none: the stream ended before its 8 bytes
    std::optional<ProviderError> failure; // a broken stream or a local file error
};

struct SshEnd {
    std::string error_output;
    std::optional<error_code> read_failure;
    std::optional<error_code> wait_failure;
    // Stays -1 when no exit code is known, which run_export does not take for success.
    int exit_code = -1;
};

// Goes from the last byte to the first, pushing each one in at the low end. The bytes 00 10 00 00
// 00 00 00 00 give 0x1000, which is 4096. The loop tests i before lowering it, so the body sees 7
// down to 0 and the unsigned index does not wrap there.
std::uint64_t little_endian(const std::array<unsigned char, 8>& bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

// Ends the child at once (it is unreaped until its Child goes, so the number is its own); its
// wait then sees it gone and its outputs end.
void kill_child(const Child& child)
{
    ::kill(child.pid(), SIGKILL);
}

// Read and file errors are noted in the outcome rather than thrown: an exception would cancel the
// two coroutines running beside this one and lose what ssh had to say.
awaitable<void> copy_stream(Pipe& output, PartFile& file, const Child& child, CopyOutcome& outcome)
{
    std::array<unsigned char, 8> header {};
    auto reading_header = asio::async_read(output, asio::buffer(header), k_tuple);
    auto [header_ec, header_read] = co_await std::move(reading_header);
    // Not noted as a failure here: run_export sees the missing header and takes the reason from
    // ssh's error output.
    if (header_ec)
        co_return;
    outcome.header = little_endian(header);
    // The file is made, written and finished on the blocking pool: a slow
    // disk holds up no other work of the run time.
    auto creating = platform::run_blocking([&file] { return file.create(); });
    // Made only once the size has come, so a failed sign-in does not touch the local disk.
    if (auto made = co_await std::move(creating); !made) {
        outcome.failure = made.error();
        // Nobody reads the output from here on. Left alive, ssh could block on a full pipe, and
        // run_export would go on waiting for its end.
        kill_child(child);
        co_return;
    }
    // One buffer serves the whole copy: the next read starts only after the last write is done, so
    // a slow disk slows ssh down instead of filling memory.
    std::vector<char> buffer(k_chunk);
    for (;;) {
        auto reading = output.async_read_some(asio::buffer(buffer), k_tuple);
        auto [ec, read] = co_await std::move(reading);
        // Handled before the error code, so that bytes delivered together with an end are not
        // lost.
        if (read > 0) {
            auto writing
                = platform::run_blocking([&file, &buffer, read] { return file.write(std::span(buffer.data(), read)); });
            if (auto written = co_await std::move(writing); !written) {
                outcome.failure = written.error();
                kill_child(child);
                co_return;
            }
        }
        // The normal end of the stream. Whether enough bytes came is judged in run_export.
        if (ec == asio::error::eof)
            co_return;
        if (ec) {
            outcome.failure = ProviderError::unreachable("the copy broke off: " + ec.message());
            kill_child(child);
            co_return;
        }
    }
}

// Runs beside the copy because ssh would stall if its error pipe filled up with nobody reading it.
awaitable<void> read_errors(Pipe& errors, SshEnd& end)
{
    std::array<char, 4096> chunk;
    for (;;) {
        auto reading = errors.async_read_some(asio::buffer(chunk), k_tuple);
        auto [ec, read] = co_await std::move(reading);
        end.error_output.append(chunk.data(), read);
        if (ec == asio::error::eof)
            co_return;
        if (ec) {
            end.read_failure = ec;
            co_return;
        }
    }
}

awaitable<void> wait_for(ExitWatch& exit, Child& child, SshEnd& end)
{
    // Only waits for the descriptor to become readable and reads nothing from it; the exit code is
    // then asked of the child.
    auto waiting = exit.async_wait(asio::posix::descriptor_base::wait_read, k_tuple);
    auto [ec] = co_await std::move(waiting);
    if (ec)
        end.wait_failure = ec;
    else if (child.has_ended())
        end.exit_code = child.exit_code().value_or(-1);
    else
        end.wait_failure = error_code(ECHILD, boost::system::system_category());
}

// STALLWICK_SSH names another program to run. Unset, empty or not valid UTF-8, it gives way to
// plain ssh.
std::string ssh_program()
{
    const char* chosen = std::getenv("STALLWICK_SSH");
    if (chosen != nullptr && *chosen != '\0' && text::is_valid_utf8(chosen))
        return chosen;
    return "ssh";
}

// The sudo part appears for the same users for whom export_command puts sudo in front.
std::string export_hint(std::string_view user, std::string_view host)
{
    return fmt::format("The disks of a Proxmox guest are read over SSH as {0}@{1}. Check that `ssh {0}@{1}` works "
                       "from this computer without asking for a password{2}",
        user, host, user == "root" ? "" : ", and that this user may use sudo without one");
}

struct ExportPlan {
    std::string volume;
    std::string user;
    std::string host;
};

// The reads over HTTPS and the checks made before anything starts: the guest is a stopped
// VM, the slot names one of its disks (not a CD), and the volume and the sign-in name are
// ones that can be put in the SSH command line. Gives the volume, the user and the host.
Async<ExportPlan> plan_export(Client client, GuestRef guest, std::string slot, std::optional<std::string> ssh_user)
{
    const auto path = SW_CO_TRY(guest_path(guest));
    // Turned away before the server is asked anything about the guest.
    if (guest.kind == GuestKind::container)
        co_return std::unexpected(ProviderError::unsupported("copying a container's disk out"));
    auto asking = client->send_request(HttpMethod::get, path + "/status/current");
    auto answer = co_await std::move(asking);
    const auto data = SW_CO_TRY(std::move(answer));
    const auto current = SW_CO_TRY(read_guest_status(data, guest));
    // Any state but stopped is refused, as a disk being written to would come out as a mix of
    // older and newer blocks.
    if (current.state.kind != PowerState::Kind::stopped)
        co_return std::unexpected(ProviderError::refused(
            "the guest is not stopped; a disk is copied only while nothing is writing to it. Shut it down first"));
    auto loading = load_hardware(client, guest);
    auto loaded = co_await std::move(loading);
    const auto hardware = SW_CO_TRY(std::move(loaded));
    // The has_value test is also what allows the volume to be dereferenced below.
    const auto disk = std::ranges::find_if(
        hardware.disks, [&](const GuestDisk& d) { return d.slot == slot && !d.is_cd && d.volume.has_value(); });
    if (disk == hardware.disks.end())
        co_return std::unexpected(ProviderError::not_found(fmt::format("disk \"{}\"", slot)));

    // A missing, empty or blank name all come to root.
    std::string user(text::trim_ascii_space(ssh_user.value_or("")));
    if (user.empty())
        user = "root";
    if (!is_exportable_volume(*disk->volume) || !is_ssh_user_name(user))
        co_return std::unexpected(ProviderError::invalid("not a disk or a sign-in name that can be put in a command"));
    co_return ExportPlan { *disk->volume, std::move(user), client_host(client->base_url()) };
}

// Takes its arguments by value, so they live in the coroutine's frame across every wait; the slot
// is copied into the plan because the last error text needs it again.
Async<std::string> run_export(
    Client client, GuestRef guest, std::string slot, fs::path target, std::optional<std::string> ssh_user)
{
    auto planning = plan_export(client, guest, slot, std::move(ssh_user));
    auto planned = co_await std::move(planning);
    const auto plan = SW_CO_TRY(std::move(planned));

    const std::string program = ssh_program();
    auto found = platform::find_program(program);
    if (!found)
        co_return std::unexpected(ProviderError::unreachable(
            fmt::format("{} could not be run on this computer: {}", program, found.error().text)));
    // -T asks for no terminal, which could alter the binary stream. BatchMode makes ssh fail
    // instead of asking for a password, and "--" keeps the host from being read as an option. The
    // last argument is a single string that the remote shell takes apart.
    const std::vector<std::string> arguments { "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15", "-l", plan.user,
        "--", plan.host, export_command(plan.volume, plan.user) };
    // Started as every child is (platform/child_process.hpp): its environment leaves out every
    // connection secret, and a second stop's kill reaches it.
    platform::ChildRequest request;
    request.program = *found;
    request.arguments = arguments;
    auto started = platform::start_streaming_child(request);
    if (!started)
        co_return std::unexpected(ProviderError::unreachable(
            fmt::format("{} could not be run on this computer: {}", program, started.error())));
    const std::unique_ptr<Child> child = std::move(*started);
    // ssh reads nothing: its input ends at once.
    ::close(child->take_input());

    const auto executor = co_await asio::this_coro::executor;
    const Executor strand = asio::make_strand(executor);
    Pipe output(strand);
    Pipe errors(strand);
    ExitWatch exit(strand);
    error_code adopted;
    // Each descriptor is handed over in two steps: the asio object adopts it, then the child gives
    // it up, so that it has one owner. After a failed assign the remaining steps are skipped and
    // the child keeps what was not adopted.
    output.assign(child->output(), adopted);
    if (!adopted)
        (void)child->take_output();
    if (!adopted)
        errors.assign(child->error_output(), adopted);
    if (!adopted)
        (void)child->take_error_output();
    if (!adopted)
        exit.assign(child->exit_watch(), adopted);
    if (!adopted)
        (void)child->take_exit_watch();
    if (adopted)
        co_return std::unexpected(ProviderError::unreachable(fmt::format("{}: {}", program, adopted.message())));

    // From here, leaving in any way drops `child`, which kills and reaps ssh
    // unless it has ended, and `file`, which removes the part file unless it
    // became the target.
    PartFile file(target);
    CopyOutcome copied;
    SshEnd end;
    {
        using namespace asio::experimental::awaitable_operators;
        // Waits for all three to end, so ssh must close both outputs and exit before the result is
        // judged.
        auto all_three
            = copy_stream(output, file, *child, copied) && read_errors(errors, end) && wait_for(exit, *child, end);
        co_await std::move(all_three);
    }
    if (end.read_failure || end.wait_failure) {
        const auto& failure = end.read_failure ? *end.read_failure : *end.wait_failure;
        co_return std::unexpected(ProviderError::unreachable(fmt::format("{}: {}", program, failure.message())));
    }
    // Looked at before the exit code: after kill_child ssh has no clean exit, and its error text
    // would hide the real cause.
    if (copied.failure)
        co_return std::unexpected(*copied.failure);
    if (copied.header && end.exit_code == 0) {
        // Catches a stream cut short although ssh reported success, and one too long. With 1048576
        // announced and 1048000 received, finish() is not called and the part file goes.
        if (file.received() != *copied.header)
            co_return std::unexpected(ProviderError::bad_answer(
                fmt::format("the disk is {} bytes but {} arrived", *copied.header, file.received())));
        auto finishing = platform::run_blocking([&file] { return file.finish(); });
        auto finished = co_await std::move(finishing);
        SW_CO_TRY(std::move(finished));
        co_return std::string("raw");
    }
    // Reached when the size did not come or the exit code was not 0. Remote output may hold any
    // bytes, so it is made valid UTF-8 before it is cut by characters.
    const std::string reason = first_error_line(text::utf8_lossy(end.error_output));
    co_return std::unexpected(ProviderError::refused(
        fmt::format("disk {} could not be read out: {}. {}", slot, reason, export_hint(plan.user, plan.host))));
}

bool is_host_and_import(std::string_view node, std::string_view volume)
{
    return is_host_name(node) && is_import_volume(volume);
}

Async<ImportedDisk> run_import(Client client, std::string node, std::string store, fs::path image, std::string name)
{
    // Built before the check so that one test covers the storage and the image name together:
    // "local" and "vm.raw" give "local:import/vm.raw".
    std::string volume = fmt::format("{}:import/{}", store, name);
    if (!is_host_and_import(node, volume))
        co_return std::unexpected(ProviderError::invalid("not a host, storage or disk image name this server takes"));
    // The import rule lets no ':' or '/' into the store's name, so it goes into the path as it is.
    auto uploading = client->upload_file(fmt::format("/nodes/{}/storage/{}/upload", node, store), image, name,
        { { "content", "import" } }, k_import_limit);
    auto answer = co_await std::move(uploading);
    const auto data = SW_CO_TRY(std::move(answer));
    auto task = SW_CO_TRY(task_from_answer(node, data));
    co_return ImportedDisk { std::move(volume), std::move(task) };
}

Async<MaybeTask> run_remove(Client client, std::string node, std::string volume)
{
    if (!is_host_and_import(node, volume))
        co_return std::unexpected(ProviderError::invalid("not a disk image to import on this server"));
    // For "local:import/vm.raw" this is "local". The path needs both: the storage by itself, and
    // the full volume encoded, since its '/' would otherwise split the path.
    const std::string store = volume.substr(0, volume.find(':'));
    auto sending = client->send_request(
        HttpMethod::delete_, fmt::format("/nodes/{}/storage/{}/content/{}", node, store, encode_component(volume)));
    auto answer = co_await std::move(sending);
    const auto data = SW_CO_TRY(std::move(answer));
    co_return optional_task(node, data);
}

} // namespace

std::string client_host(std::string_view base_url)
{
    std::string_view rest = base_url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    // Must come before the cut at the last ':', because an IPv6 address has colons of its own.
    if (rest.starts_with('[')) {
        rest.remove_prefix(1);
        return std::string(rest.substr(0, rest.find(']')));
    }
    // "host:8006" gives "host"; with no ':' the search finds nothing and the text stays whole.
    return std::string(rest.substr(0, rest.rfind(':')));
}

bool is_exportable_volume(std::string_view volume)
{
    // A leading '-' would be read as an option by the remote tool. A length of 200 still passes,
    // 201 does not.
    if (volume.empty() || volume.size() > 200 || volume.front() == '-' || volume.find(':') == std::string_view::npos)
        return false;
    return std::ranges::all_of(volume, [](char c) { return is_plain(c) || c == '/' || c == ':'; });
}

bool is_ssh_user_name(std::string_view user)
{
    // The empty name needs its own test, since all_of holds for an empty range.
    return !user.empty() && std::ranges::all_of(user, is_plain);
}

// Puts the volume between quotes without escaping it, so it must have passed is_exportable_volume
// first. With -n, sudo fails rather than asking for a password.
std::string export_command(std::string_view volume, std::string_view user)
{
    return fmt::format("{}pvesm export '{}' raw+size -", user == "root" ? "" : "sudo -n ", volume);
}

std::string first_error_line(std::string_view error_output)
{
    while (!error_output.empty()) {
        const auto end = error_output.find('\n');
        std::string_view line = error_output.substr(0, end);
        // The last line may have no line break; the rest then becomes empty and the loop ends
        // after it.
        error_output = end == std::string_view::npos ? std::string_view {} : error_output.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (text::trim_ascii_space(line).empty())
            continue;
        std::size_t at = 0;
        // Steps by whole characters, so the cut does not split one: 400 characters of two bytes
        // each are cut to 300 characters, 600 bytes.
        for (std::size_t seen = 0; at < line.size() && seen < k_longest_reason; ++seen)
            at += text::utf8_sequence_length(line, at);
        return std::string(line.substr(0, at));
    }
    return {};
}

Async<std::string> export_disk(
    Client client, GuestRef guest, std::string slot, fs::path target, std::optional<std::string> ssh_user)
{
    return run_export(std::move(client), std::move(guest), std::move(slot), std::move(target), std::move(ssh_user));
}

Async<ImportedDisk> import_disk(Client client, std::string node, std::string store, fs::path image, std::string name)
{
    return run_import(std::move(client), std::move(node), std::move(store), std::move(image), std::move(name));
}

Async<MaybeTask> remove_import(Client client, std::string node, std::string volume)
{
    return run_remove(std::move(client), std::move(node), std::move(volume));
}

// The references are copied into export_disk's by-value parameters before the coroutine exists, so
// the caller's strings need not outlive the call. The shared pointer to the client is copied as
// well. The two methods below work the same way.
Async<std::string> ProxmoxVeProvider::disk_export(
    const GuestRef& ref, const std::string& slot, const fs::path& target, const std::optional<std::string>& ssh_user)
{
    return export_disk(m_client, ref, slot, target, ssh_user);
}

Async<ImportedDisk> ProxmoxVeProvider::disk_import(
    const std::string& node, const std::string& store, const fs::path& image, const std::string& name)
{
    return import_disk(m_client, node, store, image, name);
}

Async<MaybeTask> ProxmoxVeProvider::import_remove(const std::string& node, const std::string& volume)
{
    return remove_import(m_client, node, volume);
}

} // namespace stallwick::proxmox
