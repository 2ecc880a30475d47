#include "app/mining_chart.h"

#include "app/appearance.h"
#include "client/stats_format.h"

#include <QChart>
#include <QLineSeries>
#include <QPen>
#include <QScatterSeries>
#include <QValueAxis>

#include <algorithm>

namespace vrax::app {
namespace {

const QColor ORANGE("#f7931a");
// Axes start this wide, so that the first points do not fill the whole chart.
constexpr double MIN_SECONDS = 10;
constexpr double MIN_RATE = 10;

// Keeps every second point, the first and the last, in one change of the
// series (one redraw).
void thin_out(QXYSeries* series) {
    const QList<QPointF> points = series->points();
    QList<QPointF> kept;
    kept.reserve(points.size() / 2 + 1);
    for (qsizetype i = 0; i < points.size(); i += 2) {
        kept.append(points[i]);
    }
    if (points.size() % 2 == 0) {
        kept.append(points.back());
    }
    series->replace(kept);
}

}  // namespace

// Given to the base class at once: a view made without a chart makes one of
// its own, which setChart would leave behind, never deleted.
MiningChart::MiningChart(QWidget* parent) : QChartView(new QChart(), parent) {
    QChart* chart = this->chart();  // owned by the view
    chart->setTheme(QChart::ChartThemeDark);
    chart->setBackgroundVisible(false);
    chart->legend()->setVisible(false);
    chart->setMargins(QMargins(4, 4, 4, 4));

    rates_ = new QLineSeries(chart);
    rates_->setName("Hash rate (H/s)");
    QPen line(THEME_BLUE.lighter(150));
    line.setWidth(2);
    rates_->setPen(line);
    blocks_ = new QScatterSeries(chart);
    blocks_->setName("Blocks found");
    blocks_->setMarkerShape(QScatterSeries::MarkerShapeCircle);
    blocks_->setMarkerSize(10);
    blocks_->setColor(ORANGE);
    blocks_->setBorderColor(ORANGE);
    chart->addSeries(rates_);
    chart->addSeries(blocks_);

    x_axis_ = new QValueAxis(chart);
    x_axis_->setTitleText("Uptime (s)");
    x_axis_->setLabelFormat("%d");
    y_axis_ = new QValueAxis(chart);
    y_axis_->setTitleText("H/s");
    y_axis_->setLabelFormat("%d");
    chart->addAxis(x_axis_, Qt::AlignBottom);
    chart->addAxis(y_axis_, Qt::AlignLeft);
    for (QAbstractSeries* series : {static_cast<QAbstractSeries*>(rates_),
                                    static_cast<QAbstractSeries*>(blocks_)}) {
        series->attachAxis(x_axis_);
        series->attachAxis(y_axis_);
    }
    setRenderHint(QPainter::Antialiasing);
    setAccessibleName("Hash rate chart");
    clear();
}

void MiningChart::clear() {
    rates_->clear();
    blocks_->clear();
    last_blocks_ = 0;
    last_rate_ = 0;
    max_rate_ = 0;
    max_uptime_ = 0;
    x_axis_->setRange(0, MIN_SECONDS);
    y_axis_->setRange(0, MIN_RATE);
    x_axis_->applyNiceNumbers();
    y_axis_->applyNiceNumbers();
    describe();
}

void MiningChart::add(const client::MiningStats& stats, std::optional<double> measured) {
    // The measured rate when the node tells it; else the label's own
    // nominal figure, so that chart and label never disagree.
    const std::int64_t rate = measured && *measured >= 0 && *measured < 9.0e18
                                  ? static_cast<std::int64_t>(*measured)
                                  : client::hash_rate(stats.hashes, stats.uptime);
    const QPointF point(std::max(stats.uptime, 0.0), static_cast<double>(rate));
    rates_->append(point);
    if (stats.blocks > last_blocks_) {
        blocks_->append(point);
    }
    for (QXYSeries* series : {static_cast<QXYSeries*>(rates_), static_cast<QXYSeries*>(blocks_)}) {
        if (series->count() > MAX_POINTS) {
            thin_out(series);
        }
    }
    last_blocks_ = stats.blocks;
    last_rate_ = rate;
    // Round ticks: a range widened only when a point falls outside it.
    if (point.x() > max_uptime_) {
        max_uptime_ = point.x();
        if (max_uptime_ > x_axis_->max()) {
            x_axis_->setRange(0, max_uptime_);
            x_axis_->applyNiceNumbers();
        }
    }
    if (point.y() > max_rate_) {
        max_rate_ = point.y();
        if (max_rate_ * 1.1 > y_axis_->max()) {
            y_axis_->setRange(0, max_rate_ * 1.1);
            y_axis_->applyNiceNumbers();
        }
    }
    describe();
}

QList<QPointF> MiningChart::rate_points() const {
    return rates_->points();
}

QList<QPointF> MiningChart::block_points() const {
    return blocks_->points();
}

QString MiningChart::summary() const {
    if (rates_->count() == 0) {
        return "Hash rate chart: no data yet";
    }
    return QString("Hash rate chart: last %1 H/s; blocks found: %2")
        .arg(QString::fromStdString(client::group_digits(last_rate_)))
        .arg(last_blocks_);
}

void MiningChart::describe() {
    setAccessibleDescription(summary());
}

}  // namespace vrax::app
