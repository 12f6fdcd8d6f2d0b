// zelvo-recordings: the command line, and the run of one command.
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gst/gst.h>

// Used twice: as the parameter text of --help and in the message for too few arguments.
static const char usage[] = "[--others-may-write] repair DIR... | prune [--keep-free PERCENT] "
                            "[--keep-free-bytes SIZE] [--max-age DAYS] DIR...";

// Returns the exit status, so that main can report and leave in one statement.
static int fail(const std::string &message)
{
  fprintf(stderr, "zelvo-recordings: %s\n", message.c_str());
  return 1;
}

// A number of bytes, with an optional K, M, G or T (powers of 1024).
static bool parseSize(const char *text, guint64 &bytes)
{
  char *end = nullptr;
  // strtoull reports overflow only through errno, which an earlier call may have left set.
  errno = 0;
  const guint64 number = g_ascii_strtoull(text, &end, 10);
  // The digit test refuses leading blanks and signs, which strtoull would take: "-1" would
  // otherwise become a huge number.
  if (end == text || errno != 0 || !g_ascii_isdigit(text[0]))
    return false;
  const char *units = "KMGT";
  guint64 scale = 1;
  if (*end != '\0') {
    const char *unit = strchr(units, g_ascii_toupper(*end));
    if (unit == nullptr || end[1] != '\0')
      return false;
    // The unit's place gives the shift: G is at index 2, so 2G is 2 shifted by 30 bits,
    // 2147483648.
    scale = guint64(1) << (10 * (unit - units + 1));
    end++;
  }
  // Dividing first finds an overflow before it happens: 16777215T still fits, 16777216T would be
  // 2^64 and is refused.
  if (number > G_MAXUINT64 / scale)
    return false;
  bytes = number * scale;
  return true;
}

static bool parseNumber(const char *text, double low, double high, double &value)
{
  char *end = nullptr;
  value = g_ascii_strtod(text, &end);
  // Both bounds are allowed, and NaN fails the comparisons. `value` is written even when the text
  // is refused, so callers must look at the result first.
  return end != text && *end == '\0' && value >= low && value <= high;
}

static bool parsePercent(const char *text, double &value)
{
  // Works on a copy, as the sign is cut off in place. One sign is dropped: "10%" gives 10, "10%%"
  // is refused.
  g_autofree gchar *number = g_strdup(text);
  if (g_str_has_suffix(number, "%"))
    number[strlen(number) - 1] = '\0';
  return parseNumber(number, 0, 100, value);
}

int main(int argc, char **argv)
{
  // Those left null were not given on the command line; the checks below rely on that.
  gchar *keepFree = nullptr, *keepFreeBytes = nullptr, *maxAge = nullptr;
  gboolean dryRun = FALSE, othersMayWrite = FALSE;
  const GOptionEntry entries[] = {
      {"keep-free", 0, 0, G_OPTION_ARG_STRING, &keepFree, "prune: keep PERCENT of the file system free (10)",
       "PERCENT"},
      {"keep-free-bytes", 0, 0, G_OPTION_ARG_STRING, &keepFreeBytes,
       "prune: keep SIZE bytes free (K, M, G, T allowed)", "SIZE"},
      {"max-age", 0, 0, G_OPTION_ARG_STRING, &maxAge, "prune: delete recordings older than DAYS", "DAYS"},
      {"dry-run", 'n', 0, G_OPTION_ARG_NONE, &dryRun, "show what would be done, change nothing", nullptr},
      {"others-may-write", 0, 0, G_OPTION_ARG_NONE, &othersMayWrite,
       "as root, also take directories that other users can write", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) context = g_option_context_new(usage);
  g_option_context_set_summary(context, "Keeps the camera box's recordings in bounds: mends recordings cut by "
                                        "a crash, deletes the oldest when space runs low.");
  g_option_context_add_main_entries(context, entries, nullptr);
  // Only repair reads media: prune starts no GStreamer, whose first start
  // would scan every plug-in where no registry can be kept (the prune units
  // may write nothing but the recordings' directories).
  const auto first = std::find_if(argv + 1, argv + argc, [](const char *a) { return a[0] != '-'; });
  // Must come before the parse, which initialises GStreamer through this group.
  if (first == argv + argc || strcmp(*first, "prune") != 0)
    g_option_context_add_group(context, gst_init_get_option_group());
  g_autoptr(GError) error = nullptr;
  // The parse takes the options out of argv, leaving the command at 1 and the directories from 2
  // on, hence at least three entries.
  if (!g_option_context_parse(context, &argc, &argv, &error))
    return fail(error->message);
  if (argc < 3)
    return fail(std::string("usage: zelvo-recordings [--dry-run] ") + usage);

  const std::string command = argv[1];
  std::vector<std::string> directories(argv + 2, argv + argc);
  for (std::string &directory : directories) {
    // "/srv/rec//" becomes "/srv/rec", while "/" alone stays as it is.
    while (directory.size() > 1 && directory.back() == '/')
      directory.pop_back();
  }
  if (command == "repair") {
    if (keepFree || keepFreeBytes || maxAge)
      return fail("repair takes no --keep-free, --keep-free-bytes or --max-age");
    // Shared locks let several repairs work in one directory together, but keep out a prune, which
    // asks for an exclusive one.
    return repairDirectories(directories, OpenOptions{DirectoryLock::Shared, bool(othersMayWrite)}, dryRun);
  }
  if (command != "prune")
    return fail("unknown command \"" + command + "\" (repair or prune)");

  PruneLimits limits;
  // Either limit given replaces the default; both given, both are kept.
  if (keepFreeBytes != nullptr)
    limits.keepFreePercent = 0;
  // Read after the default was cleared, so that a percentage given along with a size survives.
  // Pruning then keeps the larger: on 100 GiB, 5 percent outweighs 2G.
  if (keepFree != nullptr && !parsePercent(keepFree, limits.keepFreePercent))
    return fail(std::string("--keep-free wants a percentage from 0 to 100, not \"") + keepFree + "\"");
  if (keepFreeBytes != nullptr && !parseSize(keepFreeBytes, limits.keepFreeBytes))
    return fail(std::string("--keep-free-bytes wants a size such as 500M or 2G, not \"") + keepFreeBytes + "\"");
  // The range lets 0 through, so it is refused separately: to the prune, 0 means no age limit.
  // Fractions count, 0.5 being twelve hours.
  if (maxAge != nullptr && (!parseNumber(maxAge, 0, 1e6, limits.maxAgeDays) || limits.maxAgeDays <= 0))
    return fail(std::string("--max-age wants a number of days above 0, not \"") + maxAge + "\"");
  return pruneDirectories(directories, OpenOptions{DirectoryLock::Exclusive, bool(othersMayWrite)}, limits, dryRun);
}
