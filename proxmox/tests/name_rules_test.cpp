/*
 * Checks by table which texts the name predicates accept as host, storage, disk slot, card slot,
 * network and volume names, and how request text is percent-encoded. Each name row runs through
 * several predicates at once, so a change that makes one rule looser or stricter shows up beside
 * its neighbours. The tests call pure functions on literal text, share no state and can run in any
 * order.
 */
#include "proxmox/name_rules.hpp"
#include "proxmox/url_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace stallwick::proxmox;

TEST(NameRules, AcceptAndRefuseByTheirCharacterRules)
{
    struct Case {
        std::string text;
        bool host, storage, disk, card, network;
    };
    // The rows sit on both sides of each limit: a host name ends at 63 characters, a storage id at
    // 100, a network name at 15. A leading digit, as in "1local", rules out only the storage id.
    // Slots need a bus and a number in range, so "net31" is a card while "net32" and plain "net"
    // are not.
    const Case cases[] = {
        { "node-1", true, true, false, false, true },
        { "local-lvm", true, true, false, false, true },
        { "1local", true, false, false, false, true },
        { std::string(63, 'a'), true, true, false, false, false },
        { std::string(64, 'a'), false, true, false, false, false },
        { std::string(100, 'a'), false, true, false, false, false },
        { std::string(101, 'a'), false, false, false, false, false },
        { "", false, false, false, false, false },
        { "a_b", false, true, false, false, true },
        { "a/b", false, false, false, false, false },
        { "rootfs", true, true, true, false, true },
        { "virtio", true, true, false, false, true },
        { "virtio0", true, true, true, false, true },
        { "mp25", true, true, true, false, true },
        { "mp255", true, true, false, false, true },
        { "scsi10", true, true, true, false, true },
        { "sata5", true, true, true, false, true },
        { "ide2", true, true, true, false, true },
        { "net", true, true, false, false, true },
        { "net0", true, true, false, true, true },
        { "net31", true, true, false, true, true },
        { "net32", true, true, false, false, true },
        { "net100", true, true, false, false, true },
        { "vmbr0", true, true, false, false, true },
        { "abcdefghijklmno", true, true, false, false, true },
        { "abcdefghijklmnop", true, true, false, false, false },
        { "vmbr 0", false, false, false, false, false },
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the checks below are the same for each one.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_host_name(c.text), c.host);
        EXPECT_EQ(is_storage_id(c.text), c.storage);
        EXPECT_EQ(is_disk_slot(c.text), c.disk);
        EXPECT_EQ(is_card_slot(c.text), c.card);
        EXPECT_EQ(is_network_name(c.text), c.network);
    }
}

TEST(NameRules, MediaAndImportVolumes)
{
    struct Case {
        std::string text;
        bool cd, template_, import;
    };
    // The storage part follows the storage id rule, so "1local" fails here too. The file part may
    // have 200 characters, not 201, and may not start with a dot or hold a slash or space. A CD
    // image needs no particular ending, but an import must end in one of the accepted formats.
    const Case cases[] = {
        { "local:iso/debian.iso", true, false, false },
        { "local:vztmpl/debian-12_amd64.tar.zst", false, true, false },
        { "local:iso/.hidden.iso", false, false, false },
        { "1local:iso/debian.iso", false, false, false },
        { "local:iso/", false, false, false },
        { "local:iso/a b.iso", false, false, false },
        { "local:iso/" + std::string(200, 'a'), true, false, false },
        { "local:iso/" + std::string(201, 'a'), false, false, false },
        { "iso/debian.iso", false, false, false },
        { "local:import/disk.qcow2", false, false, true },
        { "local:import/disk.raw", false, false, true },
        { "local:import/disk.vmdk", false, false, true },
        { "local:import/disk.img", false, false, false },
        { "local:images/disk.qcow2", false, false, false },
        { ":import/disk.qcow2", false, false, false },
        { "local:import/a/b.qcow2", false, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_media_volume(c.text, MediaVolumeKind::cd_image), c.cd);
        EXPECT_EQ(is_media_volume(c.text, MediaVolumeKind::template_), c.template_);
        EXPECT_EQ(is_import_volume(c.text), c.import);
    }
}

TEST(UrlEncoding, EncodesEveryByteButTheUnreservedFew)
{
    struct Case {
        std::string text, encoded;
    };
    // The tilde is encoded as well, and hex digits are upper case. Bytes above 0x7F are encoded
    // one by one, so a two-byte UTF-8 letter gives two escapes. The last row passes its length
    // because the text starts with a NUL.
    const Case cases[] = {
        { "", "" },
        { "AZaz09-._", "AZaz09-._" },
        { "PVE:root@pam:65F0", "PVE%3Aroot%40pam%3A65F0" },
        { "~", "%7E" },
        { "a b/c?d&e=f+g%", "a%20b%2Fc%3Fd%26e%3Df%2Bg%25" },
        { "\xc3\xa9", "%C3%A9" },
        { std::string("\0\n\xff", 3), "%00%0A%FF" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode_component(c.text), c.encoded);
    }
}

TEST(UrlEncoding, FormBodyKeepsOrderAndEncodesBothSides)
{
    EXPECT_EQ(encode_form({}), "");
    EXPECT_EQ(encode_form({ { "username", "root@pam" }, { "password", "a&b=c d" } }),
        "username=root%40pam&password=a%26b%3Dc%20d");
    // Pairs are not sorted, and an empty value still keeps its equals sign.
    EXPECT_EQ(encode_form({ { "z", "" }, { "a", "1" } }), "z=&a=1");
}

} // namespace
