// The libvirt provider's changes against scripted virsh answers: the runs each change makes
// in order, the documents it hands to virsh, the order of steps that must not cross a limit,
// and the cleanup after a failure part-way, which removes only what the change made.

#include "libvirt/domain_xml.hpp"
#include "libvirt/guest_lock.hpp"
#include "libvirt/libvirt_provider.hpp"
#include "libvirt/tests/scripted_virsh.hpp"
#include "testing/files.hpp"
#include "testing/other_user.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

using namespace stallwick::libvirt;
using namespace stallwick::remote;
using namespace stallwick::libvirt::testing;
namespace fs = std::filesystem;

namespace {

// Runs the provider's changes with ScriptedVirsh in place of virsh: a test sets answers by whole
// command line, hands virsh.tools() to a LibvirtProvider, and then checks the result, the runs in
// order, the text given to a run and the task kept. answer_guest and answer_pool set the common
// answers, and a test replaces single ones as it goes on, so the blocks within a test depend on
// their order. The lock tests work on real files in a scratch folder, and one of them joins both
// to show that a change waits for the lock.
ProviderError with_advice(ProviderError error, std::string advice)
{
    error.advice = std::move(advice);
    return error;
}

// Part of most scripted command lines and also the name of the guest's lock file.
const std::string k_uuid = "11111111-2222-3333-4444-555555555555";
const GuestRef k_ref { "lab", GuestKind::vm, k_uuid };

// The tests count on these values: 4 CPUs and 2097152 KiB (2 GiB) decide whether an edit goes up
// or down, vda and vdb make vdc the next virtio slot, the first card is an e1000, and its MAC is
// in small letters. The CD drive has no source, so it has no file to copy in a clone.
const std::string k_domain = "<domain type='kvm'><name>web</name><uuid>" + k_uuid
    + "</uuid><memory unit='KiB'>2097152</memory><vcpu>4</vcpu><os><type>hvm</type><boot dev='hd'/></os><devices>"
      "<disk type='file' device='disk'><source file='/pool/web.qcow2'/><target dev='vda' bus='virtio'/></disk>"
      "<disk type='file' device='disk'><source file='/pool/data.raw'/><target dev='vdb' bus='virtio'/></disk>"
      "<disk type='file' device='cdrom'><target dev='hdc' bus='ide'/><readonly/></disk>"
      "<interface type='network'><mac address='52:54:00:ab:cd:ef'/><source network='default'/>"
      "<model type='e1000'/></interface></devices></domain>";

// web.qcow2 and web-1.qcow2 are taken, so a new volume for the guest "web" is named web-2.qcow2.
const std::string k_vol_list = " Name          Path\n-----------------------------\n"
                               " web.qcow2     /pool/web.qcow2\n web-1.qcow2   /pool/web-1.qcow2\n";

// A stopped guest "web" with two disks in the pool "default", a CD drive and one card.
void answer_guest(ScriptedVirsh& virsh, const std::string& state = "5")
{
    // The state is libvirt's own number: 5 is shut off, 1 is running and 3 is paused.
    virsh.answer("domstats --raw --state --cpu-total --balloon --vcpu --interface --block " + k_uuid,
        "Domain: 'web'\n  state.state=" + state + "\n");
    // The two dumps are separate command lines with separate answers. A test that gives new
    // answers for the plain one leaves the one with security info at k_domain.
    virsh.answer("dumpxml --inactive " + k_uuid, k_domain);
    virsh.answer("dumpxml --inactive --security-info " + k_uuid, k_domain);
    virsh.answer("dominfo " + k_uuid, std::string("Autostart: disable\n"));
    virsh.answer("domstats --raw --block " + k_uuid, std::string("Domain: 'web'\n  block.count=1\n"));
    // Each disk file is traced back to its pool by path, so both need an answer here.
    virsh.answer("vol-pool -- /pool/web.qcow2", std::string("default\n"));
    virsh.answer("vol-pool -- /pool/data.raw", std::string("default\n"));
}

void answer_pool(ScriptedVirsh& virsh)
{
    virsh.answer("pool-dumpxml -- default",
        std::string("<pool type='dir'><name>default</name><target><path>/pool</path></target></pool>"));
    virsh.answer("pool-list --name", std::string("default\n"));
    virsh.answer("pool-refresh -- default", std::string());
    virsh.answer("vol-list -- default", k_vol_list);
}

// The last runs, oldest first, so that a test can fix the order of a change's own steps without
// listing the reads before them. When there were fewer runs than asked for, all of them come back
// and the comparison fails plainly, where stepping back past the start would be undefined.
std::vector<std::string> tail(const std::vector<std::string>& runs, std::size_t count)
{
    return { runs.end() - static_cast<std::ptrdiff_t>(std::min(count, runs.size())), runs.end() };
}

// Tasks come newest first, so asking for one gives the latest. Without any task the answer is the
// unknown state, as front() on an empty list is undefined.
TaskState last_task_state(LibvirtProvider& provider)
{
    const auto tasks = run(provider.tasks(1));
    return tasks.empty() ? TaskState::unknown() : tasks.front().state;
}

} // namespace

TEST(LibvirtDiskAdd, FailedAttachDeletesTheNewVolumeOnly)
{
    ScriptedVirsh virsh;
    answer_guest(virsh);
    answer_pool(virsh);
    // 8 << 20 bytes is 8388608, and web-2 is the first numbered name that k_vol_list leaves free.
    virsh.answer("vol-create-as default web-2.qcow2 8388608B --format qcow2", std::string());
    virsh.answer("vol-path --pool default web-2.qcow2", std::string("/pool/web-2.qcow2\n"));
    // The slot is vdc because vda and vdb are in use. The volume exists by now, so this refusal is
    // what calls for a cleanup.
    virsh.answer("attach-disk " + k_uuid
            + " /pool/web-2.qcow2 vdc --driver qemu --subdriver qcow2 --targetbus virtio "
              "--config",
        std::unexpected(ProviderError::refused("no room")));
    virsh.answer("vol-delete --pool default -- web-2.qcow2", std::string());
    LibvirtProvider provider({ {}, "qemu:///system" }, "alice", virsh.tools());

    // The caller gets the error of the attach itself; the cleanup that follows does not replace
    // it.
    EXPECT_EQ(failure(provider.disk_add(k_ref, "default", 8 << 20)), ProviderError::refused("no room"));
    EXPECT_EQ(tail(virsh.runs(), 2),
        (std::vector<std::string> { "attach-disk " + k_uuid
                + " /pool/web-2.qcow2 vdc --driver qemu --subdriver qcow2 --targetbus virtio --config",
            "vol-delete --pool default -- web-2.qcow2" }));
    // The task keeps the text meant for display, which puts "the server refused: " before the bare
    // words of the error.
    EXPECT_EQ(last_task_state(provider), TaskState::failed("the server refused: no room"));
    EXPECT_EQ(run(provider.tasks(5)).front().kind, "add disk");

    // A size that is not whole MiB is refused before anything runs, with no task.
    virsh.forget_runs();
    EXPECT_EQ(failure(provider.disk_add(k_ref, "default", 1000)).kind, ProviderErrorKind::invalid);
    EXPECT_TRUE(virsh.runs().empty());
    // Still the one task of the failed attach above.
    EXPECT_EQ(run(provider.tasks(5)).size(), 1u);
}

TEST(LibvirtGuestEdit, SmallerCountsGoFirstAndRefusalsComeInOrder)
{
    ScriptedVirsh virsh;
    answer_guest(virsh, "1");
    // UUID stands for the guest's id, which is not a literal and is put in below. Each step is
    // answered with empty output, which counts as success.
    for (const auto* step :
        { "setvcpus UUID 2 --config", "setvcpus UUID 2 --config --maximum", "setmem UUID 1572864 --config",
            "setmaxmem UUID 1572864 --config", "desc UUID --config --new-desc=line one\nline two",
            "setvcpus UUID 8 --config --maximum", "setvcpus UUID 8 --config" }) {
        std::string key = step;
        key.replace(key.find("UUID"), 4, k_uuid);
        virsh.answer(key, std::string());
    }
    LibvirtProvider provider({ {}, "qemu:///system" }, "alice", virsh.tools());

    GuestEdit fewer;
    fewer.cpus = 2;
    // 1536 << 20 bytes is 1572864 KiB, the unit in which virsh is given memory.
    fewer.memory = 1536ull << 20;
    fewer.description = "line one\nline two";
    ASSERT_TRUE(run(provider.guest_edit(k_ref, fewer)));
    // Going down, the number in use is lowered before the maximum, for CPUs and for memory, so
    // that it never stands above the maximum between two runs. The description goes last, its
    // newline kept inside a single argument.
    EXPECT_EQ(tail(virsh.runs(), 5),
        (std::vector<std::string> { "setvcpus " + k_uuid + " 2 --config",
            "setvcpus " + k_uuid + " 2 --config --maximum", "setmem " + k_uuid + " 1572864 --config",
            "setmaxmem " + k_uuid + " 1572864 --config",
            "desc " + k_uuid + " --config --new-desc=line one\nline two" }));

    GuestEdit more;
    more.cpus = 8;
    ASSERT_TRUE(run(provider.guest_edit(k_ref, more)));
    // Going up from 4 to 8 the order turns round: the maximum has to make room first.
    EXPECT_EQ(tail(virsh.runs(), 2),
        (std::vector<std::string> {
            "setvcpus " + k_uuid + " 8 --config --maximum", "setvcpus " + k_uuid + " 8 --config" }));

    // Renaming a running guest is refused before anything changes; so is an unknown CPU kind,
    // after its start (the steps before it stay done).
    GuestEdit rename;
    // answer_guest was given state 1, so the guest counts as running.
    rename.name = "web2";
    EXPECT_EQ(failure(provider.guest_edit(k_ref, rename)),
        ProviderError::refused("web is not stopped; libvirt renames a guest only when it is stopped"));
    GuestEdit odd_cpu;
    odd_cpu.cpu_type = "max";
    EXPECT_EQ(failure(provider.guest_edit(k_ref, odd_cpu)),
        ProviderError::invalid("\"max\" is not a kind of CPU Stallwick sets"));
    // This refusal comes once the task has begun, so the task ends as failed with the same words.
    EXPECT_EQ(last_task_state(provider), TaskState::failed("\"max\" is not a kind of CPU Stallwick sets"));
}

// A disk move that libvirt left part-way: the copy it could not remove is named; a define that
// was cut off may have been made, so neither file is removed and both ways on are told.
TEST(LibvirtDiskMove, ACopyLeftIsNamedAndACutDefineMayHaveBeenMade)
{
    ScriptedVirsh virsh;
    answer_guest(virsh);
    virsh.answer("pool-dumpxml -- fast",
        std::string("<pool type='dir'><name>fast</name><target><path>/fast</path></target></pool>"));
    virsh.answer("pool-list --name", std::string("default\nfast\n"));
    virsh.answer("vol-name -- /pool/web.qcow2", std::string("web.qcow2\n"));
    // The copy is made from this description of the old volume, 1 GiB in qcow2.
    virsh.answer("vol-dumpxml -- /pool/web.qcow2",
        std::string("<volume><name>web.qcow2</name><capacity unit='bytes'>1073741824</capacity>"
                    "<target><format type='qcow2'/></target></volume>"));
    virsh.answer("pool-refresh -- fast", std::string());
    // The target pool is empty, so the copy can keep the name web.qcow2.
    virsh.answer("vol-list -- fast", std::string(" Name   Path\n----------------\n"));
    virsh.answer("vol-create-from --pool fast --file /dev/stdin --inputpool default --vol web.qcow2", std::string());
    // The two errors differ in what they say about the run: gone means that libvirt was not
    // reached, while cut, with maybe_made, means that the work may have been done before the
    // answer was lost.
    const auto gone = ProviderError::unreachable(
        "libvirt is not running there, or has no such address: failed to connect to the hypervisor");
    const auto cut = ProviderError::unreachable("libvirt went away part-way: client socket is closed").maybe_made();
    // The copy has been made when its path is asked for, so this failure leaves a file behind, and
    // the delete below fails as well.
    virsh.answer("vol-path --pool fast -- web.qcow2", std::unexpected(gone));
    virsh.answer("vol-delete --pool fast -- web.qcow2", std::unexpected(gone));
    LibvirtProvider provider({ {}, "qemu:///system" }, "alice", virsh.tools());

    EXPECT_EQ(failure(provider.disk_move(k_ref, "vda", "fast")),
        ProviderError::unreachable(gone.text
            + ". Left on the host, as libvirt could not be asked to remove it: disk vda's copy web.qcow2 on the pool "
              "fast; remove it once libvirt answers again, with: virsh vol-delete --pool fast web.qcow2"));
    // The removal was tried before the file was reported as left.
    EXPECT_EQ(virsh.runs().back(), "vol-delete --pool fast -- web.qcow2");

    // A new answer for a line takes the place of the old one, so the next move gets past this
    // step. dumpxml still gives k_domain, so each move in this test starts with vda on
    // /pool/web.qcow2.
    virsh.answer("vol-path --pool fast -- web.qcow2", std::string("/fast/web.qcow2\n"));
    virsh.answer("define /dev/stdin", std::unexpected(cut));
    // Whether the guest now uses the old file or the new one cannot be known here, and deleting
    // the wrong one would lose the disk. The advice therefore gives a command for each case.
    EXPECT_EQ(failure(provider.disk_move(k_ref, "vda", "fast")),
        with_advice(cut,
            "look at the guest's disks. When vda is /fast/web.qcow2, remove the old file with: virsh vol-delete "
            "--pool default web.qcow2; when it is still /pool/web.qcow2, remove the copy with: virsh vol-delete "
            "--pool fast web.qcow2"));
    // The define is the last run, so no file was deleted after it.
    EXPECT_EQ(virsh.runs().back(), "define /dev/stdin");

    // The daemon gone once the guest was defined on the new pool: the move is made, and the old
    // file it may have left is named.
    virsh.answer("define /dev/stdin", std::string("Domain 'web' defined\n"));
    virsh.answer("vol-delete --pool default -- web.qcow2", std::unexpected(gone));
    // gone alone would say that nothing happened, but the define before it went through. The error
    // is therefore marked as maybe made, on a copy since gone is const, and the advice starts from
    // the new path.
    EXPECT_EQ(failure(provider.disk_move(k_ref, "vda", "fast")),
        with_advice(ProviderError(gone).maybe_made(),
            "vda uses /fast/web.qcow2 now. When web.qcow2 is still on the pool default, remove it with: virsh "
            "vol-delete --pool default web.qcow2"));
    EXPECT_EQ(virsh.runs().back(), "vol-delete --pool default -- web.qcow2");
}

TEST(LibvirtGuestCreate, TheDocumentGoesToDefineAndAFailedDefineDeletesTheDisk)
{
    ScriptedVirsh virsh;
    answer_pool(virsh);
    virsh.answer("nodeinfo", std::string("CPU model:           x86_64\n"));
    // Not found is the good answer here: it means that the name is free.
    virsh.answer("domuuid -- web", std::unexpected(ProviderError::not_found("failed to get domain 'web'")));
    // Only qemu is offered for x86_64, so the document expected below has that domain type.
    virsh.answer("capabilities",
        std::string("<capabilities><guest><arch name='x86_64'><domain type='qemu'/>"
                    "</arch></guest></capabilities>"));
    virsh.answer("vol-create-as default web-2.qcow2 8388608B --format qcow2", std::string());
    virsh.answer("vol-path --pool default web-2.qcow2", std::string("/pool/web-2.qcow2\n"));
    // The disk has been made by now, so a refused define has to take it away again.
    virsh.answer("define /dev/stdin", std::unexpected(ProviderError::refused("bad domain")));
    virsh.answer("vol-delete --pool default -- web-2.qcow2", std::string());
    LibvirtProvider provider({ {}, "qemu:///system" }, "alice", virsh.tools());

    NewGuest request;
    request.node = "lab";
    request.name = "web";
    request.memory = 64ull << 20;
    request.disk_store = "default";
    request.disk_size = 8ull << 20;
    request.network = "user";
    EXPECT_EQ(failure(provider.guest_create(request)), ProviderError::refused("bad domain"));
    // Compares what virsh was given with what new_guest_xml makes from the same request. It shows
    // that the provider passes on the new volume's path, the user network and the host's domain
    // type; the text itself has its own expected files.
    EXPECT_EQ(virsh.inputs().at("define /dev/stdin"),
        new_guest_xml(request, { .main_disk = "/pool/web-2.qcow2", .cd_image = std::nullopt },
            { .kind = GuestNetwork::Kind::user, .name = {} }, DomainType::qemu));
    EXPECT_EQ(virsh.runs().back(), "vol-delete --pool default -- web-2.qcow2");
    const auto tasks = run(provider.tasks(1));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].kind, "create");
    // The task names the guest by its name, as there is no UUID before libvirt has defined it.
    EXPECT_EQ(tasks[0].target, "web");

    // Refusals that come before anything is made keep no task.
    auto with_id = request;
    with_id.id = "100";
    EXPECT_EQ(failure(provider.guest_create(with_id)),
        ProviderError::invalid("libvirt guests have no number to choose; leave the id out"));
    // Replaces the x86_64 answer from above, so the same request now meets a host of another kind.
    virsh.answer("nodeinfo", std::string("CPU model: aarch64\n"));
    EXPECT_EQ(failure(provider.guest_create(request)),
        ProviderError::unsupported("making guests on a aarch64 host (only x86_64 for now)"));
    // The one task is still that of the failed define.
    EXPECT_EQ(run(provider.tasks(10)).size(), 1u);
}

TEST(LibvirtGuestClone, AFailedCopyRemovesTheCopiesMadeBeforeIt)
{
    ScriptedVirsh virsh;
    answer_guest(virsh);
    virsh.answer("domuuid -- web2", std::unexpected(ProviderError::not_found("failed to get domain 'web2'")));
    // A copy is named after the new guest, the slot and the ending of the old file: web2, vda and
    // .qcow2 here, web2, vdb and .raw for the second disk.
    virsh.answer("vol-clone --pool default -- /pool/web.qcow2 web2-vda.qcow2", std::string());
    virsh.answer("vol-path --pool default -- web2-vda.qcow2", std::string("/pool/web2-vda.qcow2\n"));
    virsh.answer("vol-clone --pool default -- /pool/data.raw web2-vdb.raw",
        std::unexpected(ProviderError::refused("disk full")));
    // After a failed copy the provider asks whether a file was left all the same. Here there is
    // none, so only the first copy is deleted below.
    virsh.answer("vol-info --pool default -- web2-vdb.raw",
        std::unexpected(ProviderError::refused("Storage volume not found: no storage vol with matching path")));
    virsh.answer("vol-delete --pool default -- web2-vda.qcow2", std::string());
    LibvirtProvider provider({ {}, "qemu:///system" }, "alice", virsh.tools());

    EXPECT_EQ(failure(provider.guest_clone(k_ref, { .name = "web2" })), ProviderError::refused("disk full"));
    EXPECT_EQ(tail(virsh.runs(), 3),
        (std::vector<std::string> { "vol-clone --pool default -- /pool/data.raw web2-vdb.raw",
            "vol-info --pool default -- web2-vdb.raw", "vol-delete --pool default -- web2-vda.qcow2" }));
    EXPECT_EQ(last_task_state(provider), TaskState::failed("the server refused: disk full"));

    // A copy the failed clone made after all goes too.
    virsh.answer("vol-info --pool default -- web2-vdb.raw", std::string("Name: web2-vdb.raw\n"));
    // The volume is found this time, so it needs a delete of its own, which runs after that of the
    // first copy.
    virsh.answer("vol-delete --pool default -- web2-vdb.raw", std::string());
    EXPECT_EQ(failure(provider.guest_clone(k_ref, { .name = "web2" })), ProviderError::refused("disk full"));
    EXPECT_EQ(tail(virsh.runs(), 2),
        (std::vector<std::string> {
            "vol-delete --pool default -- web2-vda.qcow2", "vol-delete --pool default -- web2-vdb.raw" }));

    // libvirt went away under the copy: what may be left is named, with how to remove it.
    const auto gone = ProviderError::unreachable("libvirt is not running there, or has no such address: x");
    virsh.answer("vol-clone --pool default -- /pool/data.raw web2-vdb.raw", std::unexpected(gone));
    // Neither the question nor the deletes get through, so it stays unknown whether the second
    // copy exists. It is named along with the first, since a file passed over in silence would
    // stay on the host.
    virsh.answer("vol-info --pool default -- web2-vdb.raw", std::unexpected(gone));
    virsh.answer("vol-delete --pool default -- web2-vda.qcow2", std::unexpected(gone));
    virsh.answer("vol-delete --pool default -- web2-vdb.raw", std::unexpected(gone));
    EXPECT_EQ(failure(provider.guest_clone(k_ref, { .name = "web2" })),
        ProviderError::unreachable(gone.text
            + ". Left on the host, as libvirt could not be asked to remove it: disk vda's copy web2-vda.qcow2 on the "
              "pool default, disk vdb's copy web2-vdb.raw on the pool default; remove it once libvirt answers again, "
              "with: virsh vol-delete --pool default web2-vda.qcow2; virsh vol-delete --pool default web2-vdb.raw"));

    // Both copies made: the document defined names the new files and no UUID or MAC.
    virsh.answer("vol-clone --pool default -- /pool/data.raw web2-vdb.raw", std::string());
    virsh.answer("vol-path --pool default -- web2-vdb.raw", std::string("/pool/web2-vdb.raw\n"));
    virsh.answer("define /dev/stdin", std::string());
    ASSERT_TRUE(run(provider.guest_clone(k_ref, { .name = "web2" })));
    const auto& document = virsh.inputs().at("define /dev/stdin");
    EXPECT_NE(document.find("<name>web2</name>"), std::string::npos) << document;
    EXPECT_NE(document.find("/pool/web2-vdb.raw"), std::string::npos) << document;
    // The old path must be gone: two guests that write to one image would destroy it.
    EXPECT_EQ(document.find("/pool/web.qcow2"), std::string::npos) << document;
    // libvirt makes a new UUID and new MAC addresses where a document has none. Kept ones would
    // clash with those of the guest that was cloned.
    EXPECT_EQ(document.find("<uuid>"), std::string::npos) << document;
    // The start of the MAC in k_domain is looked for, so any address beginning with it fails the
    // check, not just the old one.
    EXPECT_EQ(document.find("52:54:00"), std::string::npos) << document;
}

TEST(LibvirtCards, ModelOfTheFirstCardAndRemovalByMacInAnyCase)
{
    ScriptedVirsh virsh;
    answer_guest(virsh);
    virsh.answer("attach-device " + k_uuid + " /dev/stdin --config", std::string());
    // The MAC is sent in the letters the caller used, though k_domain has it in small ones. The
    // word "network" is the type of the card that was found.
    virsh.answer("detach-interface " + k_uuid + " network --mac 52:54:00:AB:CD:EF --config", std::string());
    LibvirtProvider provider({ {}, "qemu:///system" }, "alice", virsh.tools());

    // The description read back after the attach holds the new card.
    auto with_card = k_domain;
    // Goes in just before the closing tag, so it is the last card and the e1000 with the known MAC
    // stays the first.
    with_card.insert(with_card.find("</devices>"),
        "<interface type='user'><mac address='52:54:00:12:34:56'/><model type='e1000'/></interface>");
    // The first read shows the guest before the attach, the next one what libvirt saved.
    virsh.answer_in_turn("dumpxml --inactive " + k_uuid, { k_domain, with_card });
    ASSERT_TRUE(run(provider.card_add(k_ref, "user")));
    // The model follows the guest's first card and is not a fixed choice.
    EXPECT_EQ(virsh.inputs().at("attach-device " + k_uuid + " /dev/stdin --config"), interface_xml("user", "e1000"));
    ASSERT_TRUE(run(provider.card_remove(k_ref, "52:54:00:AB:CD:EF")));
    // Case is passed over in the comparison but separators are not, so an address written with
    // dashes matches no card.
    EXPECT_EQ(failure(provider.card_remove(k_ref, "52-54-00-ab-cd-ef")),
        ProviderError::not_found("network card \"52-54-00-ab-cd-ef\""));

    // Read back without it (another program defined its own description meanwhile), the card
    // is not reported as added.
    virsh.answer_in_turn("dumpxml --inactive " + k_uuid, { k_domain });
    const auto lost = ProviderError::bad_answer(
        "libvirt took the new network card of web, but its saved settings do not show it; another program may have "
        "changed web at the same moment. Look at its cards and add it again");
    // The attach itself succeeded, so the error does not say that it was refused; it tells the
    // user to look at the cards before adding one again.
    EXPECT_EQ(failure(provider.card_add(k_ref, "user")), lost);
    EXPECT_EQ(last_task_state(provider), TaskState::failed(lost.display_text()));
}

// The description read back after a define must show the CPU kind and the start-up order set;
// where it does not, the change is not reported as done.
TEST(LibvirtGuestEdit, TheSavedSettingsReadBackMustShowTheChange)
{
    ScriptedVirsh virsh;
    answer_guest(virsh);
    virsh.answer("define /dev/stdin", std::string("Domain 'web' defined\n"));
    const std::vector<std::string> boot { "cdrom", "hd" };
    // Built with the same two edit functions that have their own tests, so the check below is
    // about what the provider does with them: both changes in one document.
    const auto changed = set_cpu_mode(*set_boot_order(k_domain, boot), "host-model");
    ASSERT_TRUE(changed);
    LibvirtProvider provider({ {}, "qemu:///system" }, "alice", virsh.tools());
    GuestEdit edit;
    edit.cpu_type = "host-model";
    edit.boot = boot;

    // The read after the define shows the changed settings, so the edit counts as done.
    virsh.answer_in_turn("dumpxml --inactive " + k_uuid, { k_domain, *changed });
    ASSERT_TRUE(run(provider.guest_edit(k_ref, edit)));
    EXPECT_EQ(virsh.inputs().at("define /dev/stdin"), *changed);
    // Nothing may come after the read back, as a later change would not be covered by it.
    EXPECT_EQ(
        tail(virsh.runs(), 2), (std::vector<std::string> { "define /dev/stdin", "dumpxml --inactive " + k_uuid }));

    // Now the read after the define gives the old description, as if another program had defined
    // its own in between.
    virsh.answer_in_turn("dumpxml --inactive " + k_uuid, { k_domain });
    const auto lost = ProviderError::bad_answer(
        "libvirt took the new settings of web, but its saved settings do not show them (cpu type host-model, start "
        "from cdrom, hd); another program may have changed web at the same moment. Look at its settings and make the "
        "change again");
    // Both settings are missing, so both are named, with the start-up order as the words asked
    // for.
    EXPECT_EQ(failure(provider.guest_edit(k_ref, edit)), lost);
    EXPECT_EQ(last_task_state(provider), TaskState::failed(lost.display_text()));
}

// The guest's lock file: one per guest, in the data folder, met by every route to its libvirt
// (on this computer, over ssh by a name or an address); a change waits for another program's
// hold at most its limit.
TEST(LibvirtGuestLock, OneFilePerGuestForEveryRouteAndAWaitWithALimit)
{
    stallwick::testing::ScratchFolder folder;
    // The data folder decides where locks are kept; the hosts below are copies that change only
    // the route.
    const LibvirtHost local { { .data_dir = folder.path() }, "qemu:///session" };
    LibvirtHost over_ssh = local;
    over_ssh.host = "127.0.0.1";
    over_ssh.port = 2222;
    over_ssh.user = "alice";
    LibvirtHost by_name = over_ssh;
    by_name.host = "localhost";
    by_name.uri = "qemu+ssh://localhost/session";
    const auto file = guest_lock_file(local, k_uuid);
    // Two things are checked, as the call can fail and can also succeed without a file.
    ASSERT_TRUE(file && *file);
    EXPECT_EQ(**file, folder.path() / "guest-locks" / (k_uuid + ".lock"));
    // Host, port, user and URI take no part in the path. If they did, two routes to one guest
    // would lock different files and shut nobody out.
    EXPECT_EQ(*guest_lock_file(over_ssh, k_uuid), *file);
    EXPECT_EQ(*guest_lock_file(by_name, k_uuid), *file);
    EXPECT_NE(*guest_lock_file(local, "11111111-2222-3333-4444-555555555556"), *file);
    // Without a data folder there is no lock file, and that is no error. The providers in the
    // scripted tests above are set up that way.
    EXPECT_FALSE(*guest_lock_file(LibvirtHost {}, k_uuid));
    // The id becomes a file name, so one that is not a UUID is refused; with its ".." parts this
    // one would lead out of the folder of locks.
    EXPECT_EQ(guest_lock_file(local, "../../etc/passwd").error(),
        ProviderError::invalid("\"../../etc/passwd\" is not a libvirt guest id"));

    const auto busy = ProviderError::timeout(
        "web is being changed by another Stallwick program; try again once that change is done");
    {
        // The hold lasts until the end of this block. A second try from the same process is shut
        // out as well, which lets this test stand in for the other program.
        auto held = run(lock_guest(local, k_uuid, "web"));
        ASSERT_TRUE(held);
        const auto started = Clock::now();
        EXPECT_EQ(failure(lock_guest(local, k_uuid, "web", std::chrono::milliseconds(200))), busy);
        // Shows that the call waited out its limit and did not give up at the first try.
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
        // With a limit of 0 the lock is tried without waiting.
        EXPECT_EQ(failure(lock_guest(over_ssh, k_uuid, "web", std::chrono::milliseconds(0))), busy);
        EXPECT_EQ(failure(lock_guest(by_name, k_uuid, "web", std::chrono::milliseconds(0))), busy);
    }
    // The block above has ended and dropped its hold, so the same file can be locked at once, by
    // another route.
    EXPECT_TRUE(run(lock_guest(over_ssh, k_uuid, "web", std::chrono::milliseconds(0))));
}

// A folder of locks that is a symbolic link, or another user's, would put the lock somewhere
// else: refused, naming it, and nothing is made where it points.
TEST(LibvirtGuestLock, AFolderOfLocksThatIsALinkOrAnotherUsersIsRefused)
{
    stallwick::testing::ScratchFolder folder;
    const auto data = folder.path() / "data";
    const auto elsewhere = folder.path() / "elsewhere";
    fs::create_directories(data);
    fs::create_directories(elsewhere);
    // The link is there before the first lock is taken, so the provider finds it where it would
    // make its folder.
    fs::create_directory_symlink(elsewhere, data / "guest-locks");
    const LibvirtHost local { { .data_dir = data }, "qemu:///session" };
    const auto refused = ProviderError::invalid((data / "guest-locks").string()
        + " is not a folder of this user's (a symbolic link or another user's folder); remove it");
    EXPECT_EQ(failure(lock_guest(local, k_uuid, "web")), refused);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // The rest needs a folder that belongs to another user, and only root can give one away; for
    // other users the test ends here.
    if (::geteuid() != 0)
        return;
    // Removes the link and not the folder it points to.
    fs::remove(data / "guest-locks");
    fs::create_directory(data / "guest-locks");
    ASSERT_EQ(::chown((data / "guest-locks").c_str(), stallwick::testing::k_nobody, stallwick::testing::k_nobody), 0);
    // Root could write into this folder, so the refusal comes from the check of its owner and not
    // from a lack of rights.
    EXPECT_EQ(failure(lock_guest(local, k_uuid, "web")), refused);
    EXPECT_TRUE(fs::is_empty(data / "guest-locks"));
}

// Root's change in a user's fresh data folder (sudo) leaves the folder of locks and the lock to
// the user, whose own later changes take them.
TEST(LibvirtGuestLock, WhatRootMakesInAUsersFolderIsTheUsers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    stallwick::testing::ScratchFolder folder;
    const auto data = folder.path() / "data";
    fs::create_directories(data);
    // From here the process is root, but the data folder belongs to k_nobody, as under sudo.
    ASSERT_EQ(::chown(data.c_str(), stallwick::testing::k_nobody, stallwick::testing::k_nobody), 0);
    // Lets k_nobody pass through the scratch folder to reach data in the last step.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const LibvirtHost local { { .data_dir = data }, "qemu:///session" };
    // The hold is dropped at the end of this line, but the file stays, so its owner can be looked
    // at below.
    ASSERT_TRUE(run(lock_guest(local, k_uuid, "web")));
    for (const auto& made : { data / "guest-locks", data / "guest-locks" / (k_uuid + ".lock") }) {
        struct stat found { };
        // lstat looks at the entry itself, so a link in its place would not be followed.
        ASSERT_EQ(::lstat(made.c_str(), &found), 0) << made;
        EXPECT_EQ(found.st_uid, stallwick::testing::k_nobody) << made;
        EXPECT_EQ(found.st_gid, stallwick::testing::k_nobody) << made;
    }
    // The user's own change of another guest makes its lock in that folder. (The child takes
    // the lock as lock_guest does, without its pool of threads, which a fork leaves behind.)
    const auto other = data / "guest-locks" / "11111111-2222-3333-4444-555555555556.lock";
    // The child runs as k_nobody and exits with 0 only if it got the lock. That needs a folder it
    // can write to, which a folder left to root would not be.
    const auto ended = stallwick::testing::run_as_user(
        stallwick::testing::k_nobody,
        [&] { return stallwick::platform::FileLock::acquire(other, std::chrono::seconds(0), {}) ? 0 : 1; },
        std::chrono::seconds(60));
    EXPECT_EQ(ended, 0);
}

// How many of this process's descriptors are open on `file`.
int opened_on(const fs::path& file)
{
    int count = 0;
    // Each entry is a link to what the descriptor has open, so comparing its target with the path
    // finds the holds on that file.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed by the other thread while the folder is being read. With an
        // error code its entry then reads as an empty path, which does not match, and nothing is
        // thrown.
        std::error_code unread;
        if (fs::read_symlink(entry.path(), unread) == file)
            ++count;
    }
    return count;
}

// A delete, a clone and a rollback wait for another program's change of the guest (a disk
// move, whose define would bring a deleted guest back) and run only once it is done.
TEST(LibvirtGuestLock, DeleteCloneAndRollbackWaitForTheGuestsLock)
{
    stallwick::testing::ScratchFolder folder;
    // Here the provider does have a data folder, so its changes take the lock of the guest in it.
    const LibvirtHost local { { .data_dir = folder.path() }, "qemu:///system" };
    const auto file = guest_lock_file(local, k_uuid);
    ASSERT_TRUE(file && *file);
    // The results are thrown away, as only the time of the run is at stake. The clone is read with
    // failure because its copy is refused below, and command is the start of the line to look for
    // among the runs.
    const struct {
        const char* what;
        std::function<void(LibvirtProvider&)> change;
        std::string command; // the virsh run that makes the change
    } cases[] = {
        { "delete", [](LibvirtProvider& p) { (void)run(p.guest_delete(k_ref, DeleteDisks::keep)); }, "undefine" },
        { "clone",
            [](LibvirtProvider& p) {
                (void)failure(p.guest_clone(k_ref, { "web2", std::nullopt }));
            },
            "vol-clone" },
        { "rollback", [](LibvirtProvider& p) { (void)run(p.snapshot_rollback(k_ref, "s1")); }, "snapshot-revert" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        ScriptedVirsh virsh;
        answer_guest(virsh);
        virsh.answer("undefine " + k_uuid + " --snapshots-metadata --checkpoints-metadata --managed-save --nvram",
            std::string());
        virsh.answer("domuuid -- web2", std::unexpected(ProviderError::not_found("web2")));
        // One refused copy is enough: the run to look for has been made by then, and the clone
        // needs no further answers.
        virsh.answer("vol-clone --pool default -- /pool/web.qcow2 web2-vda.qcow2",
            std::unexpected(ProviderError::refused("no room")));
        virsh.answer("vol-info --pool default -- web2-vda.qcow2", std::unexpected(ProviderError::not_found("vol")));
        virsh.answer("snapshot-revert " + k_uuid + " -- s1", std::string());
        LibvirtProvider provider(local, "alice", virsh.tools());
        // Kept in an optional so that it can be let go in the middle of the test.
        std::optional<GuestLock> held = run(lock_guest(local, k_uuid, "web")).value();
        // The change blocks while the lock is held, so it needs a thread of its own.
        std::thread changing([&] { row.change(provider); });
        const auto until = Clock::now() + std::chrono::seconds(20);
        // Two open descriptors, the test's and the change's, show that the change has come as far
        // as the lock. Without this the check below could pass just because the thread had not
        // started. The 20 seconds keep a change that takes no lock from hanging the test.
        while (opened_on(**file) < 2 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Only notes the failure and goes on. Leaving the test here would destroy a thread that
        // was not joined, which ends the whole program.
        EXPECT_EQ(opened_on(**file), 2) << "the change did not wait for the lock";
        const auto made = [&] {
            return std::ranges::any_of(
                virsh.runs(), [&](const std::string& line) { return line.starts_with(row.command); });
        };
        EXPECT_FALSE(made()) << "ran while another program changed the guest";
        // Has to come before the join, which would otherwise wait for a change that is itself
        // waiting for this lock.
        held.reset();
        changing.join();
        EXPECT_TRUE(made());
    }
}

TEST(LibvirtPowerAndSnapshots, WordsKindsAndRefusals)
{
    ScriptedVirsh virsh;
    answer_guest(virsh, "3");
    // The stop is a destroy in virsh, which ends the guest at once and keeps its disks and
    // definition.
    virsh.answer("destroy " + k_uuid, std::string());
    virsh.answer("snapshot-create-as " + k_uuid + " s1 --atomic", std::string());
    LibvirtProvider provider({ {}, "qemu:///system" }, "alice", virsh.tools());

    // The provider numbers its tasks from 1, and the id is made from that number.
    EXPECT_EQ(run(provider.power(k_ref, PowerAction::stop)).id, "stallwick-1");
    EXPECT_EQ(run(provider.tasks(1)).front().kind, "stop");

    // A paused guest keeps its memory in the snapshot, so it must be asked for; a description
    // of blanks only adds nothing.
    SnapshotRequest request { .name = "s1", .description = "   ", .include_memory = false };
    // The refusal takes no task number: the snapshot that goes through next is stallwick-2.
    EXPECT_EQ(failure(provider.snapshot_create(k_ref, request)).kind, ProviderErrorKind::invalid);
    request.include_memory = true;
    EXPECT_EQ(run(provider.snapshot_create(k_ref, request)).id, "stallwick-2");
    // Neither a description nor an option about memory is on the line.
    EXPECT_EQ(virsh.runs().back(), "snapshot-create-as " + k_uuid + " s1 --atomic");

    // libvirt went away during the run: the snapshot may be there, and the message says so.
    const auto cut
        = ProviderError::unreachable("libvirt went away part-way: End of file while reading data: Input/output error")
              .maybe_made();
    virsh.answer("snapshot-create-as " + k_uuid + " s2 --atomic", std::unexpected(cut));
    request.name = "s2";
    // The mark that the work may have been done reaches the caller. For s3 below libvirt gave a
    // clear refusal, which comes through without it.
    EXPECT_EQ(failure(provider.snapshot_create(k_ref, request)), ProviderError::unreachable(cut.text).maybe_made());
    virsh.answer("snapshot-create-as " + k_uuid + " s3 --atomic", std::unexpected(ProviderError::refused("no room")));
    request.name = "s3";
    EXPECT_EQ(failure(provider.snapshot_create(k_ref, request)), ProviderError::refused("no room"));

    const auto before = run(provider.tasks(10)).size();
    // A name that starts with a dash could be read by virsh as an option.
    EXPECT_EQ(failure(provider.snapshot_rollback(k_ref, "-x")),
        ProviderError::invalid("that is not a snapshot name Stallwick will send"));
    EXPECT_EQ(failure(provider.guest_to_template(k_ref)),
        ProviderError::unsupported("templates on libvirt (libvirt has none)"));
    // Both refusals came before a task was begun, so the count is unchanged.
    EXPECT_EQ(run(provider.tasks(10)).size(), before);
}
