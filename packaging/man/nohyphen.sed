# groff's .TH turns hyphenation and adjusting back on after scdoc turned them off, and
# groff breaks a line after any hyphen of a word: a path, an option or a command broken at
# a line's end reads as another one. After .TH: no hyphenation, and no break at a hyphen.
/^\.TH /a .nh\n.ad l\n.cflags 0 -\\[hy]\\[em]
