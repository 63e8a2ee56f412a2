// The operator's subcommands on applications for membership, against the service's database:
// list them, approve one (the member is made and gets the welcome mail), refuse one.
#include "app/applications.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/service.h"
#include "app/store_owner.h"
#include "base/clock.h"
#include "portal/portal.h"
#include "store/store.h"

namespace {

// Each subcommand's form and what it does, for its own usage and for --help.
const struct {
    // Begins with the subcommand's name; the program's name is put before it by both users of the
    // table.
    const char *form;
    const char *what;
} SUBCOMMANDS[] = {
    {"applications [--all] [--db PATH|URI]",
     "list the pending applications for membership (--all: every one)"},
    {"approve ID [--db PATH|URI]", "approve application ID: its applicant becomes a member"},
    {"refuse ID [--db PATH|URI]", "refuse application ID"},
};

// The first line starts with "usage: " and the later ones with seven spaces, so the forms line up.
void print_usage() {
    const char *lead = "usage: ";
    for (const auto &sub : SUBCOMMANDS) {
        std::fprintf(stderr, "%sbvservice %s\n", lead, sub.form);
        lead = "       ";
    }
}

// Milliseconds since the epoch as UTC text to the minute: 90061000 ms is 90061 s, shown as one
// day, one hour and one minute after the epoch, with the last second dropped. A time that cannot
// be converted gives an empty text.
std::string when(long long ms) {
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm parts;
    char text[32];
    if (!gmtime_r(&t, &parts) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts)) return "";
    return text;
}

// Returns 0 for whatever is not a positive whole number, so 0 can stand for "no ID": "12" gives
// 12, while "12x", "-3" and "" give 0.
long long read_id(const char *text) {
    char *end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return text[0] && !*end && value > 0 ? value : 0;
}

// The result is the process's exit status. An empty list is a success; only a failed read gives 1.
int list(store *db, bool all) {
    std::vector<application_row> rows;
    if (!store_list_applications(db, !all, &rows)) {
        std::fprintf(stderr, "bvservice: cannot read the applications\n");
        return 1;
    }
    if (rows.empty()) {
        std::printf(all ? "no applications\n" : "no pending applications\n");
        return 0;
    }
    // The column widths here and in the row format below must stay the same, or the headings drift
    // from their columns.
    std::printf("%-6s %-9s %-16s %-17s %-24s %-24s %s\n", "ID", "STATE", "FILED (UTC)", "ADDRESS",
                "MEMBER ID", "NAME", "CONTACT");
    for (const application_row &row : rows)
        std::printf("%-6lld %-9s %-16s %-17s %-24s %-24s %s\n", row.id, row.state.c_str(),
                    when(row.created_ms).c_str(), applicant_text_shown(row.address).c_str(),
                    applicant_text_shown(row.wished_id).c_str(),
                    applicant_text_shown(row.full_name).c_str(),
                    applicant_text_shown(row.contact).c_str());
    return 0;
}

// Gives 0 only when the decision was recorded. The store also fills member_id when it refuses an
// approval, so that message can name the ID in conflict.
int decide(store *db, long long id, bool approve) {
    std::string member_id;
    switch (store_decide_application(db, id, approve, &member_id)) {
    case store_result::ok:
        if (approve)
            std::printf("approved application %lld: member %s added, welcome mail sent\n", id,
                        applicant_text_shown(member_id).c_str());
        else
            std::printf("refused application %lld (%s)\n", id,
                        applicant_text_shown(member_id).c_str());
        return 0;
    case store_result::not_found:
        std::fprintf(stderr, "bvservice: no pending application %lld\n", id);
        return 1;
    case store_result::refused:
        std::fprintf(stderr,
                     "bvservice: member ID %s is taken now; refuse application %lld instead\n",
                     applicant_text_shown(member_id).c_str(), id);
        return 1;
    default: std::fprintf(stderr, "bvservice: cannot record the decision\n"); return 1;
    }
}

}  // namespace

// Two lines for each subcommand: its form after lead, then its description four spaces further in.
std::string subcommands_help(const char *lead) {
    std::string out;
    for (const auto &sub : SUBCOMMANDS)
        out += std::string(lead) + "bvservice " + sub.form + "\n" + lead + "    " + sub.what + "\n";
    return out;
}

// Returns -1 when the arguments name no subcommand, leaving them to the caller; otherwise an exit
// status: 0 done, 1 failed, 2 wrong usage.
int run_subcommand(int argc, char **argv) {
    if (argc < 2) return -1;
    std::string command = argv[1];
    if (command != "applications" && command != "approve" && command != "refuse") return -1;
    std::string db_path = BVS_DEFAULT_DB;
    bool all = false;
    long long id = 0;
    // Decides which arguments are legal: approve and refuse need an ID and reject --all, while
    // applications takes --all and rejects an ID.
    bool wants_id = command != "applications";
    for (int i = 2; i < argc; ++i) {
        // A --db at the very end has no value to take, so it falls through to the usage text. If
        // it is repeated, the last one counts.
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
            db_path = argv[++i];
        } else if (std::strcmp(argv[i], "--all") == 0 && !wants_id) {
            all = true;
        } else if (wants_id && id == 0 && read_id(argv[i]) > 0) {
            // Reached once at most: with "approve 7 8" the 8 finds id already set and ends in the
            // usage text, before any database is opened.
            id = read_id(argv[i]);
        } else {
            print_usage();
            return 2;
        }
    }
    if (wants_id && id == 0) {
        print_usage();
        return 2;
    }
    char err[512] = "";
    // Must pass before store_open touches the database; its reason for refusing is left in err.
    if (!store_owner_check(db_path, err, sizeof err)) {
        std::fprintf(stderr, "bvservice: %s\n", err);
        return 1;
    }
    store *db = store_open(db_path.c_str(), 1, err, sizeof err, true);
    if (!db) {
        std::fprintf(stderr, "bvservice: %s\n", err);
        return 1;
    }
    // The status is kept so that the store is closed on every path before returning. Any command
    // other than "approve" that reaches decide is "refuse".
    int status = wants_id ? decide(db, id, command == "approve") : list(db, all);
    store_close(db);
    return status;
}
