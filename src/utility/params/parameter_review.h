// The first stage of a unit: the parameter box under the banner, the optional editor, the
// derived values, and the drive characteristics sent to the card.
//
// Screen (rows from 1; the banner is rows 1-5):
//   row  8  "| Default Disk Parameters:"   ("Default" becomes a bold "Current" when editing)
//   row  9  interleave, cluster size, sector size
//   row 10  reduced-write cylinder, heads, cylinders
//   row 11  step width, step period, step mode
//   row 12  maximum partition size, cylinder size
//   row 14  the dialogue line, saved with ESC [ s
// The numbers stand at columns 24, 45 and 68; each box line ends in a tab and "|" (col 73).
#pragma once

namespace vm7400 {

void review_parameters();
void edit_parameters();

} // namespace vm7400
