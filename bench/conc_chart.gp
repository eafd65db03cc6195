# Draws the concurrency chart from the data files bench/conc_page.py writes.
#   gnuplot -e "dir='RESULTS'; engines='sqlite pg'; out='OUT.png'" bench/conc_chart.gp
# Each engine's file holds: hosts, then postings per second of the library
# and of the floor on the spread rows, then the same on the hot rows.

n = words(engines)
set datafile separator "\t"
set terminal pngcairo size 430*n+80, 480 font "DejaVu Sans,10"
set output out
set multiplot layout 1, n title "Postings per second against host processes: library and floor (medians)"
set logscale x 2
set xtics (1, 2, 4, 8, 16)
set xrange [0.8:20]
set yrange [0:*]
set grid ytics
set key top left font ",8"
set xlabel "host processes"
set ylabel "postings per second"
do for [i=1:n] {
  e = word(engines, i)
  set title e
  plot dir."/conc-".e.".dat" using 1:2 with linespoints lw 2 pt 7 lc rgb "#3465a4" title "library, spread", \
       "" using 1:3 with linespoints lw 2 dt 2 pt 6 lc rgb "#3465a4" title "floor, spread", \
       "" using 1:4 with linespoints lw 2 pt 5 lc rgb "#cc0000" title "library, hot", \
       "" using 1:5 with linespoints lw 2 dt 2 pt 4 lc rgb "#cc0000" title "floor, hot"
}
unset multiplot
