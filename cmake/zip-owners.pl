#!/usr/bin/perl
# Gives every entry of a ZIP uid and gid 0 in its Info-ZIP Unix extra field
# (0x7875), in the central directory and in the local header alike, in
# place. Nothing else changes: the field's size stays, and no checksum
# covers it.
#
#   zip-owners.pl FILE.zip
use strict;
use warnings;

my $path = shift or die "usage: zip-owners.pl FILE.zip\n";
open(my $fh, '+<:raw', $path) or die "zip-owners: $path: $!\n";
my $zip = do { local $/; <$fh> };

# The end of the central directory: where it starts, and how many entries.
my $end = rindex($zip, "PK\x05\x06");
die "zip-owners: $path: no end of central directory\n" if $end < 0;
my ($count, $start) = unpack('x10 v x4 V', substr($zip, $end, 22));

# Zeroes the ux fields among the extra fields at offset, length bytes long.
sub zero_owners {
  my ($offset, $length) = @_;
  my $at = $offset;
  while ($at + 4 <= $offset + $length) {
    my ($id, $size) = unpack('v v', substr($zip, $at, 4));
    if ($id == 0x7875 && $size >= 1) {
      my $p = $at + 5;  # past the id, the size and the version
      for (1 .. 2) {
        my $n = unpack('C', substr($zip, $p, 1));
        substr($zip, $p + 1, $n) = "\0" x $n;
        $p += 1 + $n;
      }
    }
    $at += 4 + $size;
  }
}

my $entry = $start;
for (1 .. $count) {
  die "zip-owners: $path: a broken central directory\n"
    unless substr($zip, $entry, 4) eq "PK\x01\x02";
  my ($name, $extra, $comment, $local) = unpack('x28 v v v x8 V', substr($zip, $entry, 46));
  zero_owners($entry + 46 + $name, $extra);
  die "zip-owners: $path: a broken local header\n"
    unless substr($zip, $local, 4) eq "PK\x03\x04";
  my ($localName, $localExtra) = unpack('x26 v v', substr($zip, $local, 30));
  zero_owners($local + 30 + $localName, $localExtra);
  $entry += 46 + $name + $extra + $comment;
}
seek($fh, 0, 0) or die "zip-owners: $path: $!\n";
print $fh $zip or die "zip-owners: $path: $!\n";
close($fh) or die "zip-owners: $path: $!\n";
