// The Mining tab's chart: the hash rate after each "stats" event of the
// current run, with the blocks found marked where the run's block count grew
// (Qt Charts). The rate drawn is the node's measured search rate when there
// is one, else the nominal rate the statistics label shows.
//
// Thread-safety: GUI thread only.
#pragma once

#include "client/vrax_miner.h"

#include <QChartView>
#include <QList>
#include <QPointF>
#include <QString>

#include <cstdint>
#include <optional>

class QLineSeries;
class QScatterSeries;
class QValueAxis;

namespace vrax::app {

class MiningChart : public QChartView {
    Q_OBJECT

public:
    // The most points a series keeps. Adding a point costs Qt Charts time in
    // proportion to the points held (about 6 ms with 10,000 points, added and
    // painted), and a run raises about two events a second; so past this
    // count every second point of the series is dropped, first and last kept,
    // and a long run is drawn at half the detail instead of ever more slowly.
    static constexpr int MAX_POINTS = 2000;

    explicit MiningChart(QWidget* parent = nullptr);

    // Forgets every point: a new run starts.
    void clear();
    // One "stats" event: a point at (uptime in seconds, rate in H/s), the
    // rate being `measured` when given, else the event's nominal hash rate;
    // and a block marker at that point when "blocks" grew since the last
    // event (or is above 0 in the run's first); see MAX_POINTS.
    void add(const client::MiningStats& stats, std::optional<double> measured = std::nullopt);

    QList<QPointF> rate_points() const;
    QList<QPointF> block_points() const;
    // What a screen reader says of it, also its accessible description:
    // "Hash rate chart: no data yet" or "Hash rate chart: last {rate} H/s;
    // blocks found: {blocks}" ("blocks" of the last event).
    QString summary() const;

private:
    void describe();

    QLineSeries* rates_ = nullptr;
    QScatterSeries* blocks_ = nullptr;
    QValueAxis* x_axis_ = nullptr;
    QValueAxis* y_axis_ = nullptr;
    std::int64_t last_blocks_ = 0;
    std::int64_t last_rate_ = 0;
    double max_rate_ = 0;
    double max_uptime_ = 0;
};

}  // namespace vrax::app
