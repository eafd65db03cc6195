# Draws the benchmark charts from the data files bench/summarize.py writes.
#   gnuplot -e "dir='RESULTS'; panels='sqlite-1k sqlite-1M pg-1k'; counted='sqlite-1k sqlite-1M';
#               times='OUT1.png'; ratios='OUT2.png'" bench/chart.gp
# Each panel file holds: operation, library us, floor us, time ratio,
# instruction ratio; `counted` names the panels that have instructions.

n = words(panels)
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by -40 left nomirror font ",9"
set grid ytics
set key top left font ",9"

set terminal pngcairo size 520*n+80, 560 font "DejaVu Sans,10"
set output times
set multiplot layout 1, n title "Median time per call: library against its floor (log scale)"
set logscale y
set ylabel "microseconds per call"
do for [i=1:n] {
  p = word(panels, i)
  set title p
  plot dir."/chart-".p.".dat" using 2:xtic(1) title "library" lc rgb "#3465a4", \
       "" using 3 title "floor" lc rgb "#babdb6"
}
unset multiplot

set output ratios
set multiplot layout 1, n title "Library / floor ratio per operation (targets: 1.3, vouchers in a transaction 1.5)"
unset logscale y
set ylabel "ratio to the floor"
set yrange [0:*]
do for [i=1:n] {
  p = word(panels, i)
  set title p
  if (strstrt(" ".counted." ", " ".p." ") > 0) {
    plot dir."/chart-".p.".dat" using 4:xtic(1) title "wall time" lc rgb "#3465a4", \
         "" using 5 title "instructions" lc rgb "#f57900", \
         1.3 with lines dt 2 lw 2 lc rgb "#cc0000" title "target 1.3"
  } else {
    plot dir."/chart-".p.".dat" using 4:xtic(1) title "wall time" lc rgb "#3465a4", \
         1.3 with lines dt 2 lw 2 lc rgb "#cc0000" title "target 1.3"
  }
}
unset multiplot
