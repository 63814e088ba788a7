#pragma once

// Several virsh commands in one virsh: the one argument that carries them, and the splitting
// of virsh's two output streams back into each command's own part.
//
// virsh splits its one command argument at ';' and unquotes each word as sh does ('...' is
// taken as it is, \' outside quotes is a quote), so the words are written with shell_quote.
// Between the commands it echoes a marker, a random word made for each run, and a number,
// once on each stream:
//
//   echo M start ; echo --err M 0 ; echo M 0 ; <command 0> ; echo --err M 1 ; echo M 1 ;
//   <command 1> ; ... ; echo --err M n ; echo M n
//
// "echo --err" writes "error: M i" on the error output, and also something of its own on the
// standard output (a blank line); what it writes there is learnt from between "M start" and
// "M 0" and taken off the end of each part. A command's standard output is what lies between
// "M i" and "M i+1" there, its error output the lines between the two marker lines there. No
// command's output can hold the marker: it is made after the commands are chosen and never
// shown to the hosts' guests. virsh tells a failed command by lines beginning "error: ";
// only the exit status of its last command reaches its own, so a part with such a line is
// taken as a failed command.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stallwick::libvirt {

// "sw" and 32 hexadecimal digits from the system's random source; none when it gives nothing.
std::optional<std::string> new_batch_marker();

// The one virsh argument that runs `commands` (each its subcommand and arguments) in order
// between the marker's echoes.
std::string virsh_batch_text(const std::vector<std::vector<std::string>>& commands, std::string_view marker);

// What one command of the batch wrote, from the streams of the whole run.
struct BatchPart {
    std::string output;
    std::string error_output;
};

// The parts of the commands that ran to their end, in order: each part is there only when
// the markers after it came on both streams, and the list ends at the first that is missing.
std::vector<BatchPart> split_virsh_batch(
    std::string_view output, std::string_view error_output, std::string_view marker, std::size_t count);

// The error output after the last marker line in it: what the command that was cut off, or
// ssh or virsh, wrote last. All of it when there is no marker line.
std::string_view error_output_after_markers(std::string_view error_output, std::string_view marker);

// True when a part of the error output holds a line beginning "error: ".
bool tells_failure(std::string_view error_output);

} // namespace stallwick::libvirt
