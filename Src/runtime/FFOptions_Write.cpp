// Matching option names against a table and storing a value into a row's target.
#include <cstring>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFOptions_Internal.h"

using namespace ffoptions_detail;

namespace {

// Looks option names up in a table that ends with a row whose name is null, and stores values into
// each row's target. The target is either a fixed pointer or an offset into the caller's optctx.
// parse_option handles one name and value, and parse_optgroup replays a group that parse_options
// queued; both end in write_option. Failures leave their text in LastOptionErrMsg and the log.
// kNoRow, an empty row, is what a null table yields, so callers can test po->name without a null
// check.
const TOptionDef kNoRow{};

// OPT_OFFSET and OPT_SPEC rows hold a byte offset into optctx; other rows hold a direct address.
void* RowTarget(void* optctx, const TOptionDef* po) {
  if (po->flags & (OPT_OFFSET | OPT_SPEC)) {
    if (!optctx)
      throw std::logic_error("Assertion failed: option \"" + std::string(S(po->name)) +
                             "\" needs an option context");
    return static_cast<uint8_t*>(optctx) + po->u.off;
  }
  return po->u.dst_ptr;
}

// Appends one element to the per-stream list and returns the address of its value.
void* AppendSpecifierOpt(void* target, const char* opt) {
  auto* list = static_cast<TSpecifierOptList*>(target);
  // The specifier is the text after the first colon: "c:v" gives "v", and a plain "c" gives an
  // empty one.
  const char* colon = std::strchr(opt, ':');
  char* spec = av::av_strdup(colon ? colon + 1 : "");
  if (!spec) throw std::runtime_error("Could not alloc buffer.");
  try {
    // If growing fails, the copied specifier is freed, so nothing is left half added.
    list->opt = grow_array(list->opt, &list->nb_opt, list->nb_opt + 1);
  } catch (...) {
    av::av_free(spec);
    throw;
  }
  TSpecifierOpt& added = list->opt[list->nb_opt - 1];
  added.specifier = spec;
  return &added.u;
}

bool HasValueKind(int flags) {
  return flags & (OPT_STRING | OPT_BOOL | OPT_INT | OPT_INT64 | OPT_TIME | OPT_FLOAT | OPT_DOUBLE);
}

void SetOptionError(const std::string& text) {
  LastOptionErrMsg = text;
  LogFF(AV_LOG_ERROR, text + "\n");
}

}  // namespace

const TOptionDef* find_option(const TOptionDef* options, const char* name) {
  if (!options) return &kNoRow;
  const char* n = S(name);
  // Only the text before the first colon counts and the lengths must be equal, so "b:v" finds a
  // row "b" but "b" never finds "bf".
  const size_t len = std::strcspn(n, ":");
  const TOptionDef* po = options;
  for (; po->name; ++po)
    if (std::strlen(po->name) == len && std::strncmp(po->name, n, len) == 0) break;
  return po;
}

int locate_option(int argc, char** argv, const TOptionDef* options, const char* optname) {
  for (int i = 0; i < argc; ++i) {
    const char* cur = argv[i];
    if (!cur || *cur != '-') continue;
    ++cur;
    const TOptionDef* po = find_option(options, cur);
    if (!po->name && cur[0] == 'n' && cur[1] == 'o') po = find_option(options, cur + 2);
    if ((!po->name && std::strcmp(cur, S(optname)) == 0) ||
        (po->name && std::strcmp(S(optname), po->name) == 0))
      return i;
    // Skips the value as well: an unknown name is assumed to take one, like a HAS_ARG row.
    if (!po->name || (po->flags & HAS_ARG)) ++i;
  }
  return -1;
}

int write_option(void* optctx, const TOptionDef* po, const char* opt, const char* arg) {
  void* dst = RowTarget(optctx, po);
  // A row with a value kind or OPT_SPEC must have a target.
  if (!dst && (HasValueKind(po->flags) || (po->flags & OPT_SPEC)))
    throw std::logic_error("Assertion failed: option \"" + std::string(S(po->name)) +
                           "\" has no target");
  if (po->flags & (OPT_STRING | OPT_SPEC))
    NeedLib(reinterpret_cast<const void*>(av::av_strdup), "avutil");

  if (po->flags & OPT_SPEC) dst = AppendSpecifierOpt(dst, S(opt));

  const int flags = po->flags;
  if (flags & OPT_STRING) {
    char* copy = av::av_strdup(S(arg));
    if (!copy) throw std::runtime_error("Could not alloc buffer.");
    // The old string is freed only after the copy succeeded, so a failed copy leaves it in place.
    av::av_freep(dst);
    *static_cast<char**>(dst) = copy;
  } else if (flags & (OPT_BOOL | OPT_INT)) {
    *static_cast<int*>(dst) = parse_number_int(arg);
  } else if (flags & OPT_INT64) {
    *static_cast<int64_t*>(dst) = parse_number_int64(arg);
  } else if (flags & OPT_TIME) {
    *static_cast<int64_t*>(dst) = parse_time_or_die(opt, arg, true);
  } else if (flags & OPT_FLOAT) {
    *static_cast<float*>(dst) = parse_number_float(arg);
  } else if (flags & OPT_DOUBLE) {
    *static_cast<double*>(dst) = parse_number_double(arg);
  } else if (po->u.func_arg) {
    // Cleared so that text the handler leaves now can be told apart from an older message.
    LastOptionErrMsg.clear();
    const int ret = po->u.func_arg(optctx, opt, arg);
    if (ret < 0) {
      const std::string line = Format("Failed to set value \"%s\" for option \"%s\": %s", S(arg),
                                      S(opt), ErrorText(ret).c_str());
      // The handler's own text, when it left one, says more and so comes first.
      if (LastOptionErrMsg.empty())
        LastOptionErrMsg = line;
      else
        LastOptionErrMsg += "\r\n" + line;
      LogFF(AV_LOG_ERROR, line + "\n");
      return ret;
    }
  }
  return 0;
}

int parse_option(void* optctx, const char* opt, const char* arg, const TOptionDef* options) {
  const char* name = S(opt);
  const TOptionDef* po = find_option(options, name);
  // The "no" prefix is tried only when the full name is unknown; a boolean row then gets "0",
  // while a boolean named directly gets "1" whatever arg was.
  if (!po->name && name[0] == 'n' && name[1] == 'o') {
    po = find_option(options, name + 2);
    if (po->name && (po->flags & OPT_BOOL)) arg = "0";
  } else if (po->flags & OPT_BOOL) {
    arg = "1";
  }

  // Unknown names fall back to a row named "default" if the table has one.
  if (!po->name) po = find_option(options, "default");
  if (!po->name) {
    SetOptionError(Format("Unrecognized option \"%s\"", name));
    return AVERROR(EINVAL);
  }
  if ((po->flags & HAS_ARG) && !arg) {
    SetOptionError(Format("Missing argument for option \"%s\"", name));
    return AVERROR(EINVAL);
  }

  const int ret = write_option(optctx, po, name, arg);
  if (ret < 0) return ret;
  // The result counts the extra entries used: 1 when the row took the argument.
  return (po->flags & HAS_ARG) ? 1 : 0;
}

int parse_optgroup(void* optctx, TOptionGroup* g, const char* kind, const char* name, int flags) {
  LogFF(AV_LOG_DEBUG, Format("Parsing a group of options: %s.\n", S(kind)));
  if (g) {
    for (const TOption& o : g->opts) {
      // A nonzero mask names what the group is applied to; the first row with none of its bits
      // fails the group, while the rows before it stay written.
      if (flags && !(o.opt->flags & flags)) {
        const std::string text = Format(
            "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input "
            "option to an output file or vice versa. Move this option before the file it "
            "belongs to.",
            o.key.c_str(), S(o.opt->help), S(kind), S(name));
        // Kept as the option error too, so that the job's error text says what went wrong.
        SetOptionError(text);
        return AVERROR(EINVAL);
      }
      LogFF(AV_LOG_DEBUG, Format("Applying option %s (%s) with argument %s.\n", o.key.c_str(),
                                 S(o.opt->help), o.val.c_str()));
      const int ret = write_option(optctx, o.opt, o.key.c_str(), o.val.c_str());
      if (ret < 0) return ret;
    }
  }
  LogFF(AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
  return 0;
}
