// The batch's follower of the dialogue, in process: what it says when the dialogue asks a
// question its answers do not meet.
#include "programs/vm7400init/batch_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seam/session.h"
#include "support/test_run.h"

namespace {

// The question is quoted as the operator saw it: the screen's control sequences (the
// saved cursor, the blinking default) are not part of it, the brackets around the default
// are. A question past the last answer is quoted the same way, said to come after it: the
// parameter form above it ("Max partition size") does not make it a partition's question.
TEST(DialogueFollower, AQuestionTheAnswersDoNotMeetIsQuotedAsTheScreenShowsIt) {
    struct Row {
        std::vector<platform::Answer> answers;
        const char* parted;
    };
    const Row rows[] = {
        {{{platform::Answer::UnitQuestion, 0, 0, "y\n", "Prepare unit 0", "", ""}},
         "the dialogue asked otherwise than a batch run expects: 'Format hard disk for "
         "unit 0: (Y/N) [Y] ?' where it expects 'Prepare unit 0'"},
        {{{platform::Answer::UnitQuestion, 0, 0, "y\n", "Format hard disk for unit 0", "", ""}},
         "the dialogue asked otherwise than a batch run expects: 'Assign Disk Parameter to "
         "reconfigure hard disk (Y/N) [N] ?' after the last answer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.parted);
        testing_support::Rig rig;
        rig.add_drive(0);
        platform::reset_session();
        platform::session.machine = &rig.machine();
        platform::DialogueFollower follower(row.answers);
        follower.attach();
        uint16_t status = platform::run_program();
        follower.finish(status);
        EXPECT_EQ(status, 1) << "no answer fits: the run stops at the question";
        EXPECT_EQ(follower.parted(), row.parted);
        EXPECT_EQ(follower.parted_status(), 70);
        platform::reset_session();
    }
}

} // namespace
