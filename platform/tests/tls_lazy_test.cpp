// OpenSSL reached through the entry points that open it on first use: this program links
// no OpenSSL, only those entry points. DES is OpenSSL 3's deprecated low-level form, as the
// VNC password needs it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/tls_library.hpp"
#include "testing/all_at_once.hpp"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/wait.h>

namespace stallwick::platform {
namespace {

bool is_loaded(const char* file)
{
    // RTLD_NOLOAD answers only for a library already in the process, so asking does not load it. A
    // handle that is found counts as one more reference, which dlclose gives back.
    void* handle = ::dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    ::dlclose(handle);
    return true;
}

std::string sha256_hex(std::string_view text)
{
    // Large enough for the longest digest; `size` receives the true length, 32 for SHA-256, which
    // makes 64 hex digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        return "failed";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // Two digits and the terminating null that snprintf writes.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// The classic DES test vector: key 0123456789ABCDEF, "Now is t".
std::string des_of_now_is_t()
{
    DES_cblock key = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };
    DES_key_schedule schedule;
    // The unchecked form tests neither the key's parity nor whether it is a weak key, so there is
    // no result to look at.
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock in = { 'N', 'o', 'w', ' ', 'i', 's', ' ', 't' };
    DES_cblock out {};
    // The input is exactly one 8-byte block, so ECB needs no padding and no starting vector, and
    // the result is 16 hex digits.
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    std::string hex;
    for (const unsigned char byte : out) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

constexpr std::string_view k_abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view k_now_is_t_des = "3fa40e8a984d4815";

// Has to make the process's first OpenSSL call, or the two opening expectations fail. GoogleTest
// runs a suite's tests in the order they are defined unless it is told to shuffle them, so this
// one stays at the top.
TEST(TlsOnFirstUse, NothingIsLoadedUntilTheFirstCallWhichThenAnswersAsOpenSsl)
{
    EXPECT_FALSE(is_loaded("libssl.so.3"));
    EXPECT_FALSE(is_loaded("libcrypto.so.3"));

    EXPECT_EQ(sha256_hex("abc"), k_abc_sha256);
    // The digest is a libcrypto function, yet calling it has brought in libssl as well.
    EXPECT_TRUE(is_loaded("libssl.so.3"));
    EXPECT_EQ(des_of_now_is_t(), k_now_is_t_des);
    std::array<unsigned char, 32> random {};
    EXPECT_EQ(RAND_bytes(random.data(), static_cast<int>(random.size())), 1);
    // The right-hand side is an array of zeros, which 32 random bytes match with a chance of 1 in
    // 2^256.
    EXPECT_NE(random, decltype(random) {});
    EXPECT_TRUE(open_tls_library());
}

TEST(TlsOnFirstUse, ThreadsThatCallAtOnceAllGetTheLibrary)
{
    // Even numbers hash and odd ones encrypt, so the threads come in through different functions,
    // four by each way.
    const int right = stallwick::testing::count_true_at_once(
        8, [](int i) { return i % 2 == 0 ? sha256_hex("abc") == k_abc_sha256 : des_of_now_is_t() == k_now_is_t_des; });
    EXPECT_EQ(right, 8);
}

TEST(TlsOnFirstUse, ATlsContextIsMadeAndFreed)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    // This and SSL_set_tlsext_host_name below are macros over SSL_CTX_ctrl and SSL_ctrl, so those
    // are the functions really called.
    EXPECT_EQ(SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION), 1);
    SSL* session = SSL_new(context);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(SSL_set_tlsext_host_name(session, "example.invalid"), 1);
    SSL_free(session);
    SSL_CTX_free(context);
}

// Run by the test below, in a namespace where libssl.so.3 reads as an empty file.
TEST(TlsOnFirstUse, DISABLED_CallsOpenSslWithoutTheLibrary)
{
    const auto opened = open_tls_library();
    std::printf("open_tls_library: %s\n", opened ? "opened" : opened.error().text.c_str());
    // Into a pipe stdout is fully buffered, and the next call is expected to end the program; the
    // flush gets the line out before that.
    std::fflush(stdout);
    (void)sha256_hex("abc");
    std::printf("the call returned\n");
}

TEST(TlsOnFirstUse, AMissingLibraryIsAnErrorAndACallEndsTheProgramSayingWhy)
{
    // The path of the running test program itself, which is started a second time below.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path library = "/usr/lib/x86_64-linux-gnu/libssl.so.3";
    if (!std::filesystem::exists(library))
        GTEST_SKIP() << library << " is not where this test hides it";
    // Tries the namespace with a command that does nothing, so that a machine which forbids it
    // skips the test instead of failing it.
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this machine lets no program make a mount namespace of its own";
    // -r makes the user root inside a new user namespace, which mount needs, and -m keeps the bind
    // mount from the rest of the machine. The program's path reaches the inner shell as $0, and
    // exec puts the program in that shell's place, so its exit status comes through to pclose.
    // Joining stderr to stdout lets one pipe carry both messages.
    const std::string command = "unshare -rm sh -c 'mount --bind /dev/null " + library.string()
        + " && "
          "exec \"$0\" --gtest_also_run_disabled_tests "
          "--gtest_filter=TlsOnFirstUse.DISABLED_CallsOpenSslWithoutTheLibrary' '"
        + self.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 4096> buffer {};
    while (const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), read);
    const int status = ::pclose(pipe);
    // The program has to leave by an exit with status 1; a death by signal fails this check or the
    // next.
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find("open_tls_library: could not load libssl.so.3: "), std::string::npos) << output;
    EXPECT_NE(output.find(self.filename().string() + ": OpenSSL could not be opened: could not load libssl.so.3: "),
        std::string::npos)
        << output;
    EXPECT_EQ(output.find("the call returned"), std::string::npos) << output;
}

} // namespace
} // namespace stallwick::platform
