#!/usr/bin/perl
# Usage: perl owns-port.pl PID PORT
# Exit status 0 when process PID itself holds a TCP socket listening on PORT
# (any address, IPv4 or IPv6), 1 otherwise.
#
# A port picked as free may be bound by another program before the server
# started on it binds it; the server then fails, but something answers on
# the port all the same. Connecting to see whether a server is up would
# then talk to that other program, and take the connection its own client
# was waiting for. Only a socket of the server's own proves it is the one.
use strict;
use warnings;

my ($pid, $port) = @ARGV;
exit 1 unless defined $port && $pid =~ /^\d+$/ && $port =~ /^\d+$/;

my %own;
opendir(my $fds, "/proc/$pid/fd") or exit 1;
for my $fd (readdir $fds) {
    my $target = readlink("/proc/$pid/fd/$fd");
    $own{$1} = 1 if defined $target && $target =~ /^socket:\[(\d+)\]$/;
}
closedir($fds);
exit 1 unless %own;

for my $table ("/proc/net/tcp", "/proc/net/tcp6") {
    open(my $f, "<", $table) or next;
    <$f>;    # the heading
    while (my $line = <$f>) {
        # sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        my @field = split ' ', $line;
        next unless @field > 9 && $field[3] eq "0A";    # LISTEN
        my ($local_port) = $field[1] =~ /:([0-9A-Fa-f]+)$/;
        exit 0 if defined $local_port && hex($local_port) == $port && $own{$field[9]};
    }
    close($f);
}
exit 1;
