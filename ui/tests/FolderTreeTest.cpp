// The folder tree's nodes on a folder tree made for the test: lazy
// listings, hidden entries and files left out, the refresh difference after
// folders came and went, nodes that survive a refresh, the roots (watched
// folders, home, volumes from a mount table, network mounts) and the way
// down to a folder.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tests/TestSupport.h"
#include "ui/library/FolderTree.h"

namespace {

std::vector<std::string> Names(const std::vector<clFolderRef>& nodes) {
    std::vector<std::string> out;
    for (const clFolderRef& n : nodes)
        out.push_back(n->name());
    return out;
}

class FolderTree : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"top", "top/beta", "top/Alpha", "top/.hidden", "top/gamma", "top/gamma/deep",
                              "top/gamma/deep/er", "elsewhere"})
            ASSERT_EQ(mkdir(At(d).c_str(), 0755), 0) << d;
        cztest::WriteFile(At("top/song.flac"), "not a folder");
        ASSERT_EQ(symlink(At("elsewhere").c_str(), At("top/linked").c_str()), 0);
        ASSERT_EQ(symlink(At("top/song.flac").c_str(), At("top/filelink").c_str()), 0);
    }
    std::string At(const std::string& name) const { return dir.path + "/" + name; }

    cztest::ScratchDir dir;
};

}  // namespace

TEST_F(FolderTree, ListsLazilyWithoutHiddenEntriesOrFiles) {
    clFolderRef top = clFolder::folderWithURL(At("top"));
    EXPECT_EQ(top->name(), "top");
    EXPECT_FALSE(top->isListed());
    EXPECT_TRUE(top->mayHaveChildren());
    EXPECT_TRUE(top->listedContents().empty());
    const std::vector<clFolderRef>& contents = top->contents();
    EXPECT_TRUE(top->isListed());
    EXPECT_EQ(Names(contents), (std::vector<std::string>{"Alpha", "beta", "gamma", "linked"}));
    EXPECT_EQ(contents[1]->path(), At("top/beta"));
    EXPECT_EQ(contents[1]->parent(), top);
    EXPECT_EQ(contents[2]->row(), 2u);
    // Listed once: a folder made afterwards shows only after a refresh.
    ASSERT_EQ(mkdir(At("top/delta").c_str(), 0755), 0);
    EXPECT_EQ(top->contents().size(), 4u);
    EXPECT_TRUE(clFolder::folderWithURL(At("missing"))->contents().empty());
}

TEST_F(FolderTree, ProbesTellWhichSubFoldersCanOpen) {
    std::vector<FolderEntry> listing = ListSubFolders(At("top"));
    ProbeSubFolders(listing, 10000);
    std::vector<std::string> open;
    for (const FolderEntry& e : listing)
        open.push_back(e.name + (e.mayHaveSubFolders ? "+" : ""));
    EXPECT_EQ(open, (std::vector<std::string>{"Alpha", "beta", "gamma+", "linked"}));
    // A budget already spent probes nothing: every entry may open.
    std::vector<FolderEntry> unprobed = ListSubFolders(At("top"));
    ProbeSubFolders(unprobed, 0);
    for (const FolderEntry& e : unprobed)
        EXPECT_TRUE(e.mayHaveSubFolders) << e.name;
}

TEST_F(FolderTree, RefreshTellsWhatCameAndWent) {
    clFolderRef top = clFolder::folderWithURL(At("top"));
    const clFolderRef gamma = top->contents()[2];
    ASSERT_EQ(gamma->name(), "gamma");
    EXPECT_EQ(Names(gamma->contents()), (std::vector<std::string>{"deep"}));

    std::vector<size_t> removed{99}, added{99};
    std::vector<clFolderRef> old = top->refreshContentRemoved(removed, added);
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(old.size(), 4u);

    // mkdir, rm and a rename (the old row goes, the new one comes in name order).
    ASSERT_EQ(mkdir(At("top/delta").c_str(), 0755), 0);
    ASSERT_EQ(rmdir(At("top/Alpha").c_str()), 0);
    ASSERT_EQ(rename(At("top/beta").c_str(), At("top/zeta").c_str()), 0);
    old = top->refreshContentRemoved(removed, added);
    EXPECT_EQ(Names(old), (std::vector<std::string>{"Alpha", "beta", "gamma", "linked"}));
    EXPECT_EQ(removed, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(Names(top->contents()), (std::vector<std::string>{"delta", "gamma", "linked", "zeta"}));
    EXPECT_EQ(added, (std::vector<size_t>{0, 3}));
    // A node listed again is the same node, with what it listed below it.
    EXPECT_EQ(top->contents()[1], gamma);
    EXPECT_TRUE(gamma->isListed());
    EXPECT_EQ(gamma->parent(), top);
    EXPECT_EQ(gamma->row(), 1u);
    EXPECT_EQ(old[0]->parent(), nullptr);  // gone from the tree

    // Listings that cannot be matched by removals and insertions (another
    // order) replace the whole level.
    std::vector<FolderEntry> reversed;
    for (auto it = top->contents().rbegin(); it != top->contents().rend(); ++it)
        reversed.push_back({(*it)->name(), (*it)->path()});
    top->applyListing(reversed, removed, added);
    EXPECT_EQ(removed, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(added, (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(Names(top->contents()), (std::vector<std::string>{"zeta", "linked", "gamma", "delta"}));
    EXPECT_EQ(top->contents()[2], gamma);
}

TEST(FolderTreeRuns, IndexesBecomeRuns) {
    using Runs = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(IndexRuns({1, 2, 3, 7}), (Runs{{1, 3}, {7, 1}}));
    EXPECT_EQ(IndexRuns({}), Runs{});
    EXPECT_EQ(IndexRuns({0, 2, 4}), (Runs{{0, 1}, {2, 1}, {4, 1}}));
}

TEST(FolderTreeVolumes, MountsOfTheUserAndBelowMnt) {
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 8:17 / /media/u/USB\\040Stick rw shared:5 - vfat /dev/sdb1 rw\n"
        "31 22 8:33 / /run/media/u/Backup rw shared:6 - ext4 /dev/sdc1 rw\n"
        "32 22 8:49 / /media/other/Theirs rw - ext4 /dev/sdd1 rw\n"
        "33 22 8:65 / /mnt rw - ext4 /dev/sde1 rw\n"
        "34 33 8:81 / /mnt/archive rw - ext4 /dev/sdf1 rw\n"
        "35 22 8:97 / /media/u/.secret rw - ext4 /dev/sdg1 rw\n"
        "36 22 8:17 / /media/u/USB\\040Stick rw - vfat /dev/sdb1 rw\n"
        "37 22 0:40 / /media/u rw - tmpfs tmpfs rw\n"
        "38 22 0:41 / /mntx rw - tmpfs tmpfs rw\n"
        "39 22 0:42 / /home rw - ext4 /dev/sda2 rw\n"
        "broken line\n";
    const std::vector<FolderEntry> volumes = VolumesFromMountTable(table, "u");
    std::vector<std::string> seen;
    for (const FolderEntry& v : volumes)
        seen.push_back(v.name + "=" + v.path);
    EXPECT_EQ(seen, (std::vector<std::string>{"archive=/mnt/archive", "Backup=/run/media/u/Backup", "mnt=/mnt",
                                              "USB Stick=/media/u/USB Stick"}));
    // Without a user only /mnt counts.
    EXPECT_EQ(VolumesFromMountTable(table, "").size(), 2u);
}

TEST_F(FolderTree, RootsAndTheWayDown) {
    ASSERT_EQ(mkdir(At("gvfs").c_str(), 0700), 0);
    FolderTreeSources s;
    s.watchedFolders = {At("top/gamma"), At("gone"), At("top")};
    s.home = At("elsewhere");
    s.user = "u";
    s.networkFolder = At("gvfs");
    std::vector<clFolderRef> roots = MakeFolderRoots(s);
    EXPECT_EQ(Names(roots), (std::vector<std::string>{"gamma", "top", "u's Home", "Volumes"}));
    EXPECT_EQ(roots[2]->path(), At("elsewhere"));
    EXPECT_EQ(roots[3]->kind(), clFolder::Kind::Volumes);
    EXPECT_EQ(roots[1]->row(), 1u);
    // The network root needs a mount to show.
    ASSERT_EQ(mkdir(At("gvfs/smb-share:server=nas,share=music").c_str(), 0700), 0);
    roots = MakeFolderRoots(s);
    EXPECT_EQ(Names(roots).back(), "Network");

    // Exact folders first, then the first root that leads there: a folder
    // inside a watched folder is reached through it, not through the home.
    bool exact = false;
    EXPECT_EQ(StepToward(roots, At("top/gamma"), &exact), roots[0]);
    EXPECT_TRUE(exact);
    EXPECT_EQ(StepToward(roots, At("top/gamma/deep/er/"), &exact), roots[0]);
    EXPECT_FALSE(exact);
    EXPECT_EQ(StepToward(roots, At("top/beta"), &exact), roots[1]);
    EXPECT_EQ(StepToward(roots, At("topper/beta"), &exact), nullptr);
    EXPECT_EQ(StepToward(roots, "/nowhere", &exact), nullptr);

    // The volumes node leads to its volumes once listed.
    SetVolumeSource([] { return std::string("1 1 8:1 / /mnt/disk rw - ext4 /dev/x rw\n"); }, [] { return "u"; });
    const clFolderRef volumes = roots[3];
    EXPECT_FALSE(volumes->leadsTo("/mnt/disk/Music"));
    EXPECT_EQ(Names(volumes->contents()), (std::vector<std::string>{"disk"}));
    EXPECT_TRUE(volumes->leadsTo("/mnt/disk/Music"));
    EXPECT_FALSE(volumes->leadsTo("/mnt/diskette"));
    SetVolumeSource(nullptr, nullptr);
}

TEST(FolderTreeHome, UserFallsBackToThePasswordEntry) {
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string name = pw->pw_name, home = pw->pw_dir;
    {
        cztest::EnvScope user("USER", nullptr);
        cztest::EnvScope h("HOME", nullptr);
        EXPECT_EQ(CurrentUserName(), name);
        EXPECT_EQ(HomeFolderPath(), home);
    }
    cztest::EnvScope user("USER", "someone");
    EXPECT_EQ(CurrentUserName(), "someone");
    cztest::EnvScope runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(NetworkMountsFolder(), "/run/user/4242/gvfs");
}
