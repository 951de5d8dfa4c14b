// rptfill: fills a report template and writes it as a PDF, so the scheme
// office can try a template without a clinic's client; also writes amounts
// in capitals.
//
//   rptfill TEMPLATE.fr3 [--set NAME=TEXT ...] [--csv BINDING=FILE.csv ...] -o OUT.pdf
//   rptfill TEMPLATE.fr3 [--set ...] [--csv ...] --preview
//   rptfill --capitals AMOUNT
//   rptfill --xls OUT.xls FILE.csv

#include "common/format.h"
#include "report/capitals.h"
#include "report/datasource.h"
#include "report/engine.h"
#include "report/output.h"

#include <QApplication>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Runs one of three command-line jobs chosen by the first argument: writing an amount in capitals,
// turning a CSV file into an .xls workbook, or loading a template, filling named text boxes and
// binding CSV data sets, then preparing it and writing a PDF, opening the preview, or both.
// Argument errors print the usage text and end with status 2. Failures while reading, preparing or
// writing arrive as exceptions, are printed and give status 1. The template path is the one
// argument that is not an option, and options may come before or after it.
const char kUsage[] =
    "用法:\n"
    "  rptfill TEMPLATE.fr3 [--set NAME=TEXT ...] [--csv BINDING=FILE.csv ...] -o OUT.pdf\n"
    "      填写模板中的文本框（按名称，不分大小写），把 UTF-8 CSV 文件（首行为字段名）\n"
    "      绑定为数据集（如 frxDBDataset1），生成 PDF 文件。\n"
    "  rptfill TEMPLATE.fr3 [--set ...] [--csv ...] --preview\n"
    "      同上，在打印预览窗口中显示（可打印、另存为 PDF）。\n"
    "  rptfill --capitals AMOUNT\n"
    "      输出金额的中文大写。\n"
    "  rptfill --xls OUT.xls FILE.csv\n"
    "      把 UTF-8 CSV 文件（首行为列标题）转成 Excel 工作簿（.xls）。\n"
    "      全为普通数字的列写成数字；有前导零或超过九位整数的数字串（证号、卡号）仍为文本。\n";

// Prints the error, when there is one, and the usage text to stderr, then returns 2, so callers
// can write return usage(...) to end main with that status.
int usage(const std::string &error)
{
    if (!error.empty())
        std::cerr << "rptfill: " << error << "\n";
    std::cerr << kUsage;
    return 2;
}

// Splits at the first '=', so "A=B=C" gives name "A" and value "B=C". It fails when there is no
// '=' or when the name would be empty ("=x"). An empty value ("A=") is accepted.
bool splitPair(const std::string &arg, std::string &name, std::string &value)
{
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    name = arg.substr(0, eq);
    value = arg.substr(eq + 1);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // With no arguments the usage goes to stdout with status 2. An explicit --help or -h asks for
    // it, so the status is 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << kUsage;
        return args.empty() ? 2 : 0;
    }
    // --capitals and --xls are recognised only as the first argument, and they return before the
    // Qt application below is made.
    if (args[0] == "--capitals") {
        if (args.size() != 2)
            return usage("--capitals 需要一个金额");
        auto amount = common::parseNumber(args[1]);
        if (!amount)
            return usage("“" + args[1] + "”不是金额");
        std::cout << report::amountInCapitals(*amount) << "\n";
        return 0;
    }

    if (args[0] == "--xls") {
        if (args.size() != 3)
            return usage("--xls 需要输出文件和 CSV 文件");
        // Reading the CSV and writing the workbook both report failure by throwing. The row count
        // is printed only after the write has returned.
        try {
            auto table = report::readCsv(args[2]);
            report::writeTableAsXls(*table, args[1]);
            std::cerr << "rptfill: " << args[1] << ": " << table->rowCount() << " 行\n";
        } catch (const std::exception &e) {
            std::cerr << "rptfill: " << e.what() << "\n";
            return 1;
        }
        return 0;
    }

    std::string templatePath, outPath;
    bool preview = false;
    std::vector<std::pair<std::string, std::string>> sets, csvs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes the following argument by advancing the loop index. When it is missing, the
        // process ends directly with status 2, because the lambda cannot return from main.
        auto next = [&](const char *what) -> std::string {
            if (i + 1 >= args.size()) {
                usage(std::string(what) + " 后面缺少参数");
                std::exit(2);
            }
            return args[++i];
        };
        std::string name, value;
        if (a == "--set") {
            if (!splitPair(next("--set"), name, value))
                return usage("--set 的参数应为 NAME=TEXT");
            sets.emplace_back(name, value);
        } else if (a == "--csv") {
            if (!splitPair(next("--csv"), name, value))
                return usage("--csv 的参数应为 BINDING=FILE.csv");
            csvs.emplace_back(name, value);
        } else if (a == "--preview") {
            preview = true;
        } else if (a == "-o" || a == "--output") {
            // A repeated -o replaces the earlier path.
            outPath = next("-o");
        } else if (!a.empty() && a[0] == '-') {
            return usage("不认识的选项 " + a);
        } else if (templatePath.empty()) {
            templatePath = a;
        } else {
            return usage("多余的参数 " + a);
        }
    }
    if (templatePath.empty())
        return usage("缺少模板文件");
    // -o and --preview may be given together: the PDF is written first, then the preview opens.
    if (outPath.empty() && !preview)
        return usage("缺少 -o OUT.pdf 或 --preview");

    // Fonts and painting need a GUI application, not a screen.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qargc = 1;
    // Qt sees only the program name, so QApplication never takes any of rptfill's own arguments as
    // its options.
    QApplication app(qargc, argv);
    std::setlocale(LC_NUMERIC, "C"); // numbers in templates use a point, whatever LC_NUMERIC says

    try {
        report::ReportJob job{report::Template::load(templatePath), {}, "report", "", templatePath};
        // --set names are matched, case-insensitively, before any CSV file is read, so an unknown
        // box name fails without reading data.
        for (const auto &[name, text] : sets)
            if (!job.report.setText(name, text))
                throw report::ReportError("模板“" + templatePath + "”中没有名为“" + name + "”的文本框。");
        for (const auto &[binding, file] : csvs)
            job.bindings.bind(binding, report::readCsv(file));
        auto prepared = report::prepare(std::move(job));
        // Warnings are printed but never stop the run, and output is still written.
        for (const auto &w : prepared->warnings())
            std::cerr << "rptfill: 注意: " << w << "\n";
        if (!outPath.empty()) {
            report::writePdf(*prepared, QString::fromLocal8Bit(outPath.c_str()));
            std::cerr << "rptfill: " << outPath << ": " << prepared->pageCount() << " 页\n";
        }
        if (preview) {
            report::ScreenOutput screen;
            screen.preview(*prepared, nullptr);
        }
    } catch (const std::exception &e) {
        std::cerr << "rptfill: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
