// A caller who may mount FUSE file systems (fusermount, with user_allow_other
// in /etc/fuse.conf) moves the script's directory away and mounts in its place
// a file system of their own that says every entry is root's.
#include "launcher_fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The caller's file system, served from a thread of the test: a root
// directory and one file `name` holding `content`, all root's, one link each.
class CallersFileSystem {
public:
  CallersFileSystem(const std::string &dir, const std::string &name, const std::string &content,
                    uid_t mounter, gid_t group)
      : dir(dir), name(name), content(content)
  {
    device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0 || pipe2(stop, O_CLOEXEC) != 0) {
      error = std::string("/dev/fuse: ") + strerror(errno);
      return;
    }
    // As fusermount mounts for a user: nosuid, nodev, the user's, open to others.
    const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" +
                                std::to_string(mounter) + ",group_id=" + std::to_string(group) +
                                ",allow_other";
    server = std::thread([this] { serve(); });
    if (mount("callers", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error = std::string("mount: ") + strerror(errno);
      return;
    }
    mounted = true;
  }
  ~CallersFileSystem()
  {
    if (mounted)
      umount2(dir.c_str(), MNT_DETACH);
    if (server.joinable()) {
      char c = 0;
      if (write(stop[1], &c, 1) == 1)
        server.join();
      else
        server.detach();
    }
    for (int fd : {device, stop[0], stop[1]})
      if (fd >= 0)
        close(fd);
  }
  CallersFileSystem(const CallersFileSystem &) = delete;
  CallersFileSystem &operator=(const CallersFileSystem &) = delete;

  bool mounted = false;
  std::string error;

private:
  static constexpr uint64_t fileNode = 2;

  fuse_attr attributes(uint64_t node) const
  {
    fuse_attr attr = {};
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0644;
    attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    attr.size = node == FUSE_ROOT_ID ? 0 : content.size();
    attr.blksize = 4096;
    return attr; // uid and gid 0: root's
  }

  void reply(uint64_t unique, int32_t status, const void *data = nullptr, size_t size = 0) const
  {
    fuse_out_header header = {static_cast<uint32_t>(sizeof header + size), status, unique};
    iovec parts[] = {{&header, sizeof header}, {const_cast<void *>(data), size}};
    ssize_t ignored = writev(device, parts, size ? 2 : 1);
    (void)ignored;
  }

  void serve()
  {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      pollfd ready[] = {{device, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (poll(ready, 2, -1) < 0 && errno != EINTR)
        return;
      if (ready[1].revents)
        return;
      const ssize_t got = read(device, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
        continue;
      if (got < static_cast<ssize_t>(sizeof(fuse_in_header)))
        return; // unmounted
      const auto *in = reinterpret_cast<const fuse_in_header *>(buffer.data());
      const char *argument = buffer.data() + sizeof *in;
      switch (in->opcode) {
      case FUSE_INIT: {
        // The oldest form the kernel still takes in full: the reply's first fields only.
        fuse_init_out out = {};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = 22;
        out.max_readahead = 65536;
        out.max_write = 65536;
        reply(in->unique, 0, &out, 24);
        break;
      }
      case FUSE_LOOKUP: {
        if (in->nodeid != FUSE_ROOT_ID || name != argument) {
          reply(in->unique, -ENOENT);
          break;
        }
        fuse_entry_out out = {};
        out.nodeid = fileNode;
        out.attr = attributes(fileNode);
        reply(in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out = {};
        out.attr = attributes(in->nodeid);
        reply(in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR: {
        fuse_open_out out = {};
        reply(in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_READ: {
        const auto *read = reinterpret_cast<const fuse_read_in *>(argument);
        const size_t from = std::min<size_t>(read->offset, content.size());
        reply(in->unique, 0, content.data() + from, std::min<size_t>(read->size, content.size() - from));
        break;
      }
      case FUSE_STATFS: {
        fuse_statfs_out out = {};
        out.st.bsize = out.st.frsize = 4096;
        out.st.namelen = 255;
        reply(in->unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break; // no reply
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_ACCESS:
        reply(in->unique, 0);
        break;
      default:
        reply(in->unique, -ENOSYS);
      }
    }
  }

  const std::string dir, name, content;
  int device = -1;
  int stop[2] = {-1, -1};
  std::thread server;
};

} // namespace

TEST_P(LauncherTest, RefusesAScriptOnAFileSystemTheCallerMounted)
{
  if (access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "no FUSE here: /dev/fuse: " << strerror(errno);
  // The caller owns the directory above the script's (pi owns /home/pi) and
  // puts the script's directory aside.
  const fs::path dir = scriptDirectory();
  giveToMember(dir.parent_path().string());
  fs::rename(dir, dir.parent_path() / "aside");
  fs::create_directory(dir);
  giveToMember(dir.string());
  const std::string mark = recordDir + "/caller-code-ran";
  CallersFileSystem callers(dir.string(), fs::path(script()).filename().string(),
                            "touch '" + mark + "'\n", memberUid, groupGid);
  if (!callers.mounted)
    GTEST_SKIP() << "cannot mount a FUSE file system here: " << callers.error;
  // What every check of the launcher asks, it answers as for root's script.
  struct stat st;
  ASSERT_EQ(stat(script().c_str(), &st), 0) << strerror(errno);
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_EQ(st.st_mode, S_IFREG | 0644u);

  const Result result = run(runAs(true));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(GetParam().name) + ": not running " + script() + ": " +
                            dir.string() + ": on a FUSE file system, which its mounter answers for\n");
  EXPECT_FALSE(fs::exists(mark)) << "the caller's file ran as root";
}
