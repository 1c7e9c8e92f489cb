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
// are.
TEST(DialogueFollower, AQuestionTheAnswersDoNotMeetIsQuotedAsTheScreenShowsIt) {
    testing_support::Rig rig;
    rig.add_drive(0);
    std::vector<platform::Answer> answers = {
        {platform::Answer::UnitQuestion, 0, 0, "y\n", "Prepare unit 0", "", ""}};
    platform::reset_session();
    platform::session.machine = &rig.machine();
    platform::DialogueFollower follower(answers);
    follower.attach();
    uint16_t status = platform::run_program();
    follower.finish(status);
    EXPECT_EQ(status, 1) << "no answer fits: the run stops at the question";
    EXPECT_EQ(follower.parted(),
              "the dialogue asked otherwise than a batch run expects: 'Format hard disk for "
              "unit 0: (Y/N) [Y] ?' where it expects 'Prepare unit 0'");
    EXPECT_EQ(follower.parted_status(), 70);
    platform::reset_session();
}

} // namespace
