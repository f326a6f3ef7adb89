// TFFOptions::parse_options: sorts the arguments of one option string into the global and the
// file group of the parse context; options without a table row go to FFmpeg at once.
#include <cstring>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFOptions.h"
#include "Src/runtime/FFOptions_Internal.h"

using namespace ffoptions_detail;

// Sorts one option string into the parse context. parse_options walks argv and queues each option
// found in the table with add_opt. Unknown names that have a following entry go to opt_default,
// which fills the member dictionaries. "-noX" becomes X with "0" for boolean rows. add_opt puts a
// row flagged OPT_PERFILE, OPT_OFFSET or OPT_SPEC into the file group and any other row into the
// global group. On success finish_group moves the member dictionaries into the file group, so the
// context must come fresh from init_parse_context; a second parse into it throws.
void TFFOptions::add_opt(const TOptionDef* option, const char* key, const char* value) {
  const bool perFile = option->flags & (OPT_PERFILE | OPT_OFFSET | OPT_SPEC);
  TOptionGroup& g = perFile ? Foctx.file_opts : Foctx.global_opts;
  g.opts.push_back(TOption{option, S(key), S(value)});
}

void TFFOptions::finish_group() {
  TOptionGroup& g = Foctx.file_opts;
  // One parse per parse context: a second one would silently drop the first file's options.
  if (g.finished || g.codec_opts || g.format_opts || g.resample_opts || g.sws_opts || g.swr_opts)
    throw std::logic_error("Assertion failed: options parsed twice into one parse context");
  g.sws_opts = Fsws_opts;
  g.swr_opts = Fswr_opts;
  g.codec_opts = Fcodec_opts;
  g.format_opts = Fformat_opts;
  g.resample_opts = Fresample_opts;
  // Nulling the members leaves the group as the only owner; uninit_parse_context frees both the
  // groups and the members, so keeping both pointers would free each dictionary twice.
  Fsws_opts = nullptr;
  Fswr_opts = nullptr;
  Fcodec_opts = nullptr;
  Fformat_opts = nullptr;
  Fresample_opts = nullptr;
  g.finished = true;
  // init_opts finds the members null and makes a new scaler context unless FScalerOnDemand is set.
  init_opts();
}

int TFFOptions::parse_options(void* optctx, int argc, char** argv, const TOptionDef* options,
                              const std::string& /*inout*/, bool AReturnOnInvalidOption) {
  LogFF(AV_LOG_DEBUG, "Parsing the options.\n");

  int i = 0;
  while (i < argc) {
    const char* a = S(argv[i]);
    // argv[argc] is the splitter's empty entry: an option at the very end gets "".
    const char* next = argv[i + 1];
    LogFF(AV_LOG_DEBUG, Format("Reading option \"%s\" ... ", a));

    if (a[0] == '-' && a[1] != '\0') {
      const char* name = a + 1;
      const TOptionDef* po = find_option(options, name);
      // find_option never returns null: a miss gives the table's end row or kNoRow, whose name is
      // null.
      if (po->name) {
        const char* arg = "1";
        // A row without HAS_ARG takes no value and is queued with "1"; a HAS_ARG row takes the
        // next entry and skips over it.
        if (po->flags & HAS_ARG) {
          if (!next) {
            LastOptionErrMsg = Format("Missing argument for option \"%s\".", name);
            LogFF(AV_LOG_ERROR, LastOptionErrMsg + "\n");
            return AVERROR(EINVAL);
          }
          arg = next;
          ++i;
        }
        add_opt(po, name, arg);
        LogFF(AV_LOG_DEBUG, Format("matched as option \"%s\" (%s) with argument \"%s\".\n",
                                   po->name, S(po->help), arg));
        ++i;
        continue;
      }

      // Only a name followed by an entry goes to opt_default; success consumes both entries,
      // OPTION_NOT_FOUND falls through to the "no" check, and any other failure ends parsing.
      if (next) {
        const int ret = opt_default(name, next);
        if (ret >= 0) {
          LogFF(AV_LOG_DEBUG,
                Format("matched as AVOption \"%s\" with argument \"%s\".\n", name, next));
          i += 2;
          continue;
        }
        if (ret != OPTION_NOT_FOUND) {
          LogFF(AV_LOG_ERROR,
                Format("Error parsing option \"%s\" with argument \"%s\".\n", name, next));
          return ret;
        }
      }

      // For "-nofoo" the row "foo" must be OPT_BOOL; it is queued under the full key "nofoo" with
      // "0".
      if (name[0] == 'n' && name[1] == 'o') {
        const TOptionDef* bool_po = find_option(options, name + 2);
        if (bool_po->name && (bool_po->flags & OPT_BOOL)) {
          add_opt(bool_po, name, "0");
          LogFF(AV_LOG_DEBUG, Format("matched as option \"%s\" (%s) with argument 0.\n",
                                     bool_po->name, S(bool_po->help)));
          ++i;
          continue;
        }
      }

      const std::string text = Format("Unrecognized option \"%s\".", name);
      LogFF(AV_LOG_ERROR, text + "\n");
      if (AReturnOnInvalidOption) {
        LastOptionErrMsg = text;  // so that the job's error names the option
        return OPTION_NOT_FOUND;
      }
      ++i;
      continue;
    }

    // Reached for an entry that does not start with "-", or for a lone "-".
    if (AReturnOnInvalidOption) {
      LastOptionErrMsg = *a ? std::string("Failed to parse options on ") + a
                            : std::string("Failed to parse options");
      LogFF(AV_LOG_ERROR, LastOptionErrMsg + "\n");
      return AVERROR(EINVAL);
    }
    LogFF(AV_LOG_ERROR, *a ? Format("Invalid option %s found while parsing options, ignore\n", a)
                           : std::string("Invalid option found while parsing options, ignore\n"));
    ++i;
  }

  // Early returns skip this, leaving what opt_default collected in the members.
  finish_group();
  LogFF(AV_LOG_DEBUG, "Finished parsing the options.\n");
  return 0;
}
