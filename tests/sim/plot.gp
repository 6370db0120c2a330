# Plots one simulator CSV (see netsim.h, writeCsv): throughput, congestion
# window and RTT over time, one line per flow.
# Usage: gnuplot -e "csv='in.csv'; png='out.png'; title='name'" plot.gp
if (!exists("csv") || !exists("png")) { print "set csv and png"; exit 1 }
if (!exists("title")) title = csv

set datafile separator ","
set terminal pngcairo size 1200,1000 font "sans,10" noenhanced
set output png
set key top right
set grid
set xlabel "time (s)"
# Start every axis at 0 and leave a tenth of headroom above the highest line.
set yrange [0:*]
set offsets 0, 0, graph 0.1, 0

stats csv using 2 skip 1 nooutput
flows = int(STATS_max) + 1

set multiplot layout 4,1 title title
set ylabel "Mbit/s"
set title "send rate (solid) and goodput (dotted)"
plot for [f=0:flows-1] csv skip 1 every flows::f using 1:3 with lines lw 1.5 lc f+1 title sprintf("flow %d send", f), \
     for [f=0:flows-1] csv skip 1 every flows::f using 1:4 with lines dt 3 lw 1.5 lc f+1 title sprintf("flow %d goodput", f)
set title "congestion window"
set ylabel "kB"
plot for [f=0:flows-1] csv skip 1 every flows::f using 1:5 with lines lw 1.5 lc f+1 title sprintf("flow %d", f)
set title "smoothed RTT (solid), latest RTT (dotted), queueing delay at the bottleneck (grey)"
set ylabel "ms"
plot for [f=0:flows-1] csv skip 1 every flows::f using 1:6 with lines lw 1.5 lc f+1 title sprintf("flow %d srtt", f), \
     for [f=0:flows-1] csv skip 1 every flows::f using 1:7 with lines dt 3 lc f+1 title sprintf("flow %d latest", f), \
     csv skip 1 every flows::0 using 1:8 with lines lc rgb "grey50" title "queue"
set title "BBR mode (0 STARTUP, 1 DRAIN, 2 PROBE_BW, 3 PROBE_RTT; -1 not BBR)"
set ylabel "mode"
set offsets 0, 0, 0, 0
set yrange [-1.5:3.5]
set ytics 1
plot for [f=0:flows-1] csv skip 1 every flows::f using 1:($9 + 0.05*f) with steps lw 1.5 lc f+1 title sprintf("flow %d", f)
unset multiplot
